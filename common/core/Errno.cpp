#include "common/core/Errno.h"

#include <cerrno>
#include <utility>

namespace nexalis::Compat {

namespace {

// {wire (macOS), native}. Values 1..34 are the same on both sides except 11,
// which is EDEADLK on macOS and EAGAIN on Linux. Where two wire values share
// one native value, the first row gives the wire value sent.
constexpr std::pair<int, int> kMap[] = {
    {11, EDEADLK},         {35, EAGAIN},          {36, EINPROGRESS},     {37, EALREADY},
    {38, ENOTSOCK},        {39, EDESTADDRREQ},    {40, EMSGSIZE},        {41, EPROTOTYPE},
    {42, ENOPROTOOPT},     {43, EPROTONOSUPPORT}, {44, ESOCKTNOSUPPORT}, {102, EOPNOTSUPP},
    {45, ENOTSUP},         {46, EPFNOSUPPORT},    {47, EAFNOSUPPORT},    {48, EADDRINUSE},
    {49, EADDRNOTAVAIL},   {50, ENETDOWN},        {51, ENETUNREACH},     {52, ENETRESET},
    {53, ECONNABORTED},    {54, ECONNRESET},      {55, ENOBUFS},         {56, EISCONN},
    {57, ENOTCONN},        {58, ESHUTDOWN},       {59, ETOOMANYREFS},    {60, ETIMEDOUT},
    {61, ECONNREFUSED},    {62, ELOOP},           {63, ENAMETOOLONG},    {64, EHOSTDOWN},
    {65, EHOSTUNREACH},    {66, ENOTEMPTY},       {68, EUSERS},          {69, EDQUOT},
    {70, ESTALE},          {71, EREMOTE},         {77, ENOLCK},          {78, ENOSYS},
    {84, EOVERFLOW},       {89, ECANCELED},       {90, EIDRM},           {91, ENOMSG},
    {92, EILSEQ},          {94, EBADMSG},         {95, EMULTIHOP},       {96, ENODATA},
    {97, ENOLINK},         {98, ENOSR},           {99, ENOSTR},          {100, EPROTO},
    {101, ETIME},          {104, ENOTRECOVERABLE}, {105, EOWNERDEAD},
};

constexpr bool IsSameOnBothSides(int value) { return value >= 0 && value <= 34 && value != 11; }

}  // namespace

int ToWire(int native_errno) {
  if (IsSameOnBothSides(native_errno)) return native_errno;
  for (const auto& [wire, native] : kMap) {
    if (native == native_errno) return wire;
  }
  return native_errno;
}

int FromWire(int wire_errno) {
  if (IsSameOnBothSides(wire_errno)) return wire_errno;
  for (const auto& [wire, native] : kMap) {
    if (wire == wire_errno) return native;
  }
  return wire_errno;
}

}  // namespace nexalis::Compat
