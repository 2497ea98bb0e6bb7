// NLMSG_OK without the macro's comparison of the unsigned message length
// with the signed remainder (a sign-compare warning under clang): whether
// a whole netlink message starts at `message` within `length` bytes.
#pragma once

#include <linux/netlink.h>

namespace nxplatform {

inline bool NetlinkMessageFits(const nlmsghdr* message, int length) {
  return length >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
         message->nlmsg_len <= static_cast<unsigned>(length);
}

}  // namespace nxplatform
