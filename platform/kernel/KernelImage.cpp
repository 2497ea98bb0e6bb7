/*
 * Keeps one process-wide record of symbol values, slide and log lines, and derives from it both
 * the live addresses and the kernel file on disk. A running address is the file value plus the
 * slide, and Resolve() turns such an address back into a real function by comparing it with each
 * known symbol. WriteKernelFile() copies the same values into a Mach-O file, so a reader that adds
 * the right slide to what it finds there arrives at an address Resolve() accepts. All access to
 * the record goes through one mutex that is not recursive.
 */
#include "platform/kernel/KernelImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/kernel/IOWorkLoop.h"
#include "platform/paths/SystemRoot.h"

namespace nxkernel {

// Stand-in for the physical-memory walker while no memory layer is linked:
// no address is memory. The memory layer's definition takes its place.
__attribute__((weak)) int apply_func_phys(addr64_t, vm_size_t, int (*)(void*, vm_size_t, void*), void*) {
  return 1;
}

namespace {

// Mach-O values of the kernel file.
constexpr uint32_t kMachOMagic64 = 0xfeedfacf;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
constexpr uint32_t kCpuSubtypeAll = 3;
constexpr uint32_t kFileTypeExecute = 2;
constexpr uint32_t kFlagNoUndefs = 1;
constexpr uint32_t kSegment64Command = 25;
constexpr uint32_t kSymtabCommand = 2;
constexpr uint32_t kHeaderBytes = 32;       // mach_header_64
constexpr uint32_t kSegmentBytes = 72;      // segment_command_64
constexpr uint32_t kSymtabBytes = 24;       // symtab_command
constexpr uint32_t kNlistBytes = 16;        // nlist_64: u32 strx, u8 type, u8 sect, u16 desc, u64 value
constexpr uint8_t kSymbolTypeSectExt = 0x0f;  // N_SECT | N_EXT
constexpr uint32_t kProtReadExecute = 5;
constexpr uint32_t kProtRead = 1;

// The mutex guards the other three fields. Functions hold it just long enough to read, copy or
// change them, never during file work.
struct ImageState {
  std::mutex mutex;
  uint64_t slide = KernelImage::kDefaultSlide;
  std::map<std::string, uint64_t> fileValues;
  std::deque<std::string> log;
};

std::map<std::string, uint64_t> DefaultValues() {
  return {{KernelImage::kPrintf, KernelImage::kDefaultPrintf},
          {KernelImage::kThreadStart, KernelImage::kDefaultThreadStart},
          {KernelImage::kApplyFuncPhys, KernelImage::kDefaultApplyFuncPhys}};
}

// The static is initialised once even when several threads call first, and it is never deleted, so
// a thread that still logs while the process exits finds it intact.
ImageState& Image() {
  static ImageState* state = [] {
    auto* s = new ImageState;  // lives to the end of the process
    s->fileValues = DefaultValues();
    return s;
  }();
  return *state;
}

// Emits the lowest byte first whatever the host's byte order: 0xfeedfacf becomes cf fa ed fe.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Shorter names are padded with zeros, while a name of 16 characters or more fills the field and
// leaves no terminator.
void PutName16(std::string& out, const char* name) {
  char field[16] = {};
  std::memcpy(field, name, std::min(std::strlen(name), sizeof(field)));
  out.append(field, sizeof(field));
}

// The fields add up to 72 bytes (8 for command and size, 16 for the name, 32 for the four 64-bit
// values, 16 for the last four words), which must stay equal to kSegmentBytes, because readers
// step by that size.
void PutSegment(std::string& out, const char* name, uint64_t vmaddr, uint64_t vmsize, uint64_t fileoff,
                uint64_t filesize, uint32_t prot) {
  Put32(out, kSegment64Command);
  Put32(out, kSegmentBytes);
  PutName16(out, name);
  Put64(out, vmaddr);
  Put64(out, vmsize);
  Put64(out, fileoff);
  Put64(out, filesize);
  Put32(out, prot);  // maxprot
  Put32(out, prot);  // initprot
  Put32(out, 0);     // nsects
  Put32(out, 0);     // flags
}

bool MakeParentDirectories(const std::string& path) {
  // Starts at 1 to skip a leading slash and stops at the last one, so the file name itself is
  // never made a folder: "/a/b/kernel" makes "/a" and "/a/b".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

int IOLog(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  // The result is the full formatted length, so for a message longer than 1023 characters the
  // caller gets a larger number than the characters kept in the log.
  const int written = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::string line(buffer);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  image.log.push_back(std::move(line));
  while (image.log.size() > KernelImage::kMaxLogLines) image.log.pop_front();
  return written;
}

uint64_t KernelImage::Slide() {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  return image.slide;
}

uint64_t KernelImage::FileValue(const std::string& symbol) {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  auto found = image.fileValues.find(symbol);
  return found == image.fileValues.end() ? 0 : found->second;
}

uint64_t KernelImage::RunningAddress(const std::string& symbol) {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  auto found = image.fileValues.find(symbol);
  // Value and slide are read under one lock, so a change of slide cannot fall between them. With
  // the defaults, "_printf" gives 0xffffff80003a1b40 + 0x12a00000 = 0xffffff8012da1b40.
  return found == image.fileValues.end() ? 0 : found->second + image.slide;
}

std::pair<uint64_t, uint64_t> KernelImage::TextRange() {
  const uint64_t first = kDefaultTextBase + Slide();
  return {first, first + kDefaultTextBytes};
}

void* KernelImage::Resolve(uint64_t runningAddress) {
  // Needed because a symbol whose value and slide are both set to 0 would otherwise match a null
  // address. The lock is not held here, since each RunningAddress() call below takes it.
  if (runningAddress == 0) return nullptr;
  if (runningAddress == RunningAddress(kPrintf)) return reinterpret_cast<void*>(&IOLog);
  if (runningAddress == RunningAddress(kThreadStart)) return reinterpret_cast<void*>(&kernel_thread_start_priority);
  if (runningAddress == RunningAddress(kApplyFuncPhys)) return reinterpret_cast<void*>(&apply_func_phys);
  return nullptr;
}

bool KernelImage::WriteKernelFile(const std::string& path, std::string* error) {
  return WriteKernelFile(path, FileOptions(), error);
}

bool KernelImage::WriteKernelFile(const std::string& path, const FileOptions& options, std::string* error) {
  std::vector<std::pair<std::string, uint64_t>> symbols;
  {
    ImageState& image = Image();
    std::lock_guard lock(image.mutex);
    // The three names are always in the map, as SetFileValue() only overwrites, so the indexing
    // adds nothing.
    for (const char* name : {kPrintf, kThreadStart, kApplyFuncPhys}) symbols.emplace_back(name, image.fileValues[name]);
  }
  // Extra symbols follow the kernel's own, so a repeated name appears later in the table and wins
  // for a reader that keeps the last entry.
  symbols.insert(symbols.end(), options.extraSymbols.begin(), options.extraSymbols.end());

  // Symbol and string tables, laid out after the load commands.
  std::string strings(1, '\0');  // offset 0 is the empty name
  std::string nlists;
  nlists.reserve(symbols.size() * kNlistBytes);
  for (const auto& [name, value] : symbols) {
    // The current size of the string table is where the next name will start: "_printf" gets
    // offset 1, and after its 8 bytes the second name gets 9.
    Put32(nlists, static_cast<uint32_t>(strings.size()));
    nlists.push_back(static_cast<char>(kSymbolTypeSectExt));
    nlists.push_back(1);  // section 1
    nlists.append(2, '\0');
    Put64(nlists, value);
    strings += name;
    strings.push_back('\0');
  }
  while (strings.size() % 8) strings.push_back('\0');

  uint32_t ncmds = 1;
  uint32_t sizeofcmds = kSegmentBytes;
  if (options.withLinkedit) {
    ++ncmds;
    sizeofcmds += kSegmentBytes;
  }
  if (options.withSymbolTable) {
    ++ncmds;
    sizeofcmds += kSymtabBytes;
  }
  // With both optional commands this is 32 + 72 + 72 + 24 = 200. Three symbols then take 48 bytes,
  // so the strings start at 248. The offsets hold only if exactly the commands counted above are
  // written below.
  const uint64_t linkeditOffset = kHeaderBytes + sizeofcmds;
  const uint64_t symbolOffset = linkeditOffset;
  const uint64_t stringOffset = symbolOffset + nlists.size();
  const uint64_t linkeditBytes = options.withSymbolTable ? nlists.size() + strings.size() : 0;

  std::string file;
  Put32(file, kMachOMagic64);
  Put32(file, kCpuTypeX86_64);
  Put32(file, kCpuSubtypeAll);
  Put32(file, kFileTypeExecute);
  Put32(file, ncmds);
  Put32(file, sizeofcmds);
  Put32(file, kFlagNoUndefs);
  Put32(file, 0);  // reserved
  PutSegment(file, "__TEXT", kDefaultTextBase, kDefaultTextBytes, 0, 0, kProtReadExecute);
  if (options.withLinkedit)
    PutSegment(file, "__LINKEDIT", kDefaultTextBase + kDefaultTextBytes, linkeditBytes, linkeditOffset,
               linkeditBytes, kProtRead);
  if (options.withSymbolTable) {
    Put32(file, kSymtabCommand);
    Put32(file, kSymtabBytes);
    Put32(file, static_cast<uint32_t>(symbolOffset));
    Put32(file, static_cast<uint32_t>(symbols.size()));
    Put32(file, static_cast<uint32_t>(stringOffset));
    Put32(file, static_cast<uint32_t>(strings.size()));
    file += nlists;
    file += strings;
  }

  auto fail = [&](const std::string& what) {
    if (error) *error = what + " " + path + ": " + std::strerror(errno);
    return false;
  };
  if (!MakeParentDirectories(path)) return fail("cannot make the folders of");
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create");
  size_t done = 0;
  while (done < file.size()) {
    const ssize_t n = ::write(fd, file.data() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure too, so the loop cannot spin without progress; a short
    // write just moves on to the remaining bytes.
    if (n <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  // The rename happens only after a successful close, which can still report a write error, so a
  // reader of the final path never sees a half-written file.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail("cannot store");
  }
  return true;
}

bool KernelImage::WriteKernelFileUnderRoot(std::string* error) {
  return WriteKernelFile(nxplatform::SystemPath(kKernelFilePath), error);
}

std::vector<std::string> KernelImage::LogLines() {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  return {image.log.begin(), image.log.end()};
}

bool KernelImage::Control::SetSlide(uint64_t slide) {
  if (slide % kPageBytes != 0) return false;
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  image.slide = slide;
  return true;
}

bool KernelImage::Control::SetFileValue(const std::string& symbol, uint64_t value) {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  auto found = image.fileValues.find(symbol);
  // Unknown names are refused rather than inserted, which keeps the set of symbols fixed to those
  // of DefaultValues().
  if (found == image.fileValues.end()) return false;
  found->second = value;
  return true;
}

void KernelImage::Control::Reset() {
  ImageState& image = Image();
  std::lock_guard lock(image.mutex);
  image.slide = kDefaultSlide;
  image.fileValues = DefaultValues();
  image.log.clear();
}

}  // namespace nxkernel
