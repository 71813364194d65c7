#include "mrcore.h"

#include "clifile.h"

#include "cliimage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QByteArray>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

namespace cli {

namespace {

long long gMaxImagePixels = kDefaultMaxImagePixels;

std::string errnoText(int err) { return std::strerror(err); }

bool pixelsAboveLimit(long long width, long long height, const std::string& path, std::string* error) {
  if (width <= 0 || height <= 0 || width <= gMaxImagePixels / height) return false;
  *error = path + ": " + std::to_string(width) + " x " + std::to_string(height) + " pixels is above the limit of " +
           std::to_string(gMaxImagePixels) + " pixels (see --max-pixels)";
  return true;
}

// OpenCV's log silenced while an image is decoded: its reasons are told by
// the caller, in one line of its own.
class QuietOpenCv {
 public:
  QuietOpenCv() : old_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCv() { cv::utils::logging::setLogLevel(old_); }
  QuietOpenCv(const QuietOpenCv&) = delete;
  QuietOpenCv& operator=(const QuietOpenCv&) = delete;

 private:
  cv::utils::logging::LogLevel old_;
};

// Whether OpenCV decodes the image's format only from a file: HDR (Radiance),
// PFM, Sun raster and OpenEXR. Given the bytes (imdecode), OpenCV would
// write them to a file of its own in the temporary folder, which a refused
// image or a signal leaves there.
bool decodedFromFileOnly(const std::string& bytes) {
  const auto starts = [&](const char* sig, size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), sig, n) == 0;
  };
  const bool pfm = (starts("PF", 2) || starts("Pf", 2)) && bytes.size() > 2 &&
                   std::isspace(static_cast<unsigned char>(bytes[2])) != 0;
  return starts("#?RADIANCE", 10) || starts("#?RGBE", 6) || pfm ||
         starts("\x59\xA6\x6A\x95", 4) ||  // Sun raster
         starts("\x76\x2F\x31\x01", 4);    // OpenEXR
}

// The first OpenCV error raised while an image is decoded (its own text,
// without file and function), for the one line that refuses the image.
std::string gDecodeError;

int noteDecodeError(int /*status*/, const char* /*func*/, const char* err, const char* /*file*/, int /*line*/,
                    void* /*data*/) {
  if (gDecodeError.empty() && err != nullptr) gDecodeError = err;
  return 0;
}

// What the decoders say while an image is decoded: OpenCV's log silenced,
// standard error (where libpng and OpenCV's image codecs print their own
// lines) held in memory, and OpenCV's errors noted. The reason() found
// there is told by the caller, in one line of its own.
class DecoderMessages {
 public:
  DecoderMessages() : quiet_(std::make_unique<QuietOpenCv>()) {
    gDecodeError.clear();
    previous_ = cv::redirectError(noteDecodeError);
    std::fflush(stderr);
    std::cerr.flush();
    held_ = ::memfd_create("decoder-messages", MFD_CLOEXEC);
    saved_ = held_ >= 0 ? ::dup(STDERR_FILENO) : -1;
    if (saved_ < 0 || ::dup2(held_, STDERR_FILENO) < 0) release();
  }
  ~DecoderMessages() { end(); }
  DecoderMessages(const DecoderMessages&) = delete;
  DecoderMessages& operator=(const DecoderMessages&) = delete;

  // Standard error back where it was; the decoders' text kept for reason().
  void end() {
    if (quiet_ == nullptr) return;
    std::fflush(stderr);
    std::cerr.flush();
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      char buffer[4096];
      const ssize_t n = ::pread(held_, buffer, sizeof buffer, 0);
      if (n > 0) text_.assign(buffer, static_cast<size_t>(n));
    }
    release();
    cv::redirectError(previous_);
    quiet_.reset();
  }

  // The decoder's reason, one line: OpenCV's error text where it raised
  // one, else the first line it printed ("libpng error: ..."), without the
  // name of the function and file that printed it; empty when it said
  // nothing.
  std::string reason() const {
    std::string why = gDecodeError;
    for (size_t start = 0; why.empty() && start < text_.size();) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      why = text_.substr(start, end - start);
      start = end + 1;
      // "imdecode_('NAME'): can't read data: ..." names a file of OpenCV's.
      if (why.compare(0, 9, "imdecode_") == 0 || why.compare(0, 7, "imread_") == 0) {
        const size_t tag = why.find("'): ");
        if (tag != std::string::npos) why.erase(0, tag + 4);
      }
      // An OpenCV error's text, "OpenCV(V) FILE:LINE: error: (CODE:NAME)
      // MESSAGE in function 'F'", down to its message.
      const size_t head = why.find("OpenCV(");
      const size_t code = why.find("error: (", head);
      const size_t message = code != std::string::npos ? why.find(") ", code) : std::string::npos;
      if (head != std::string::npos && message != std::string::npos) {
        std::string text = why.substr(message + 2);
        const size_t function = text.rfind(" in function '");
        if (function != std::string::npos) text.erase(function);
        why = why.substr(0, head) + text;
      }
    }
    why = QString::fromLocal8Bit(why.c_str()).simplified().left(300).toStdString();
    return why;
  }

 private:
  void release() {
    if (saved_ >= 0) ::close(saved_);
    if (held_ >= 0) ::close(held_);
    saved_ = held_ = -1;
  }

  std::unique_ptr<QuietOpenCv> quiet_;
  cv::ErrorCallback previous_ = nullptr;
  int held_ = -1;   // where standard error goes meanwhile
  int saved_ = -1;  // standard error itself
  std::string text_;
};

// Decodes through a file in memory, named by the process's descriptor: the
// formats decoded only from a file leave nothing on disk, whatever ends the
// decoding. A file-size limit (RLIMIT_FSIZE) bounds that file as it bounds a
// file on disk; it is raised to the hard limit while the file is filled, as
// nothing is written to disk, and put back. Empty with *why when the file
// cannot be made or filled.
cv::Mat decodeFromMemoryFile(const std::string& bytes, std::string* why) {
  const auto failed = [&](int err) {
    *why = "cannot make the copy in memory it is decoded from: " + errnoText(err);
    if (err == EFBIG) {
      struct rlimit limit;
      if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        *why += " (the file-size limit, ulimit -f, is " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)) +
                " bytes)";
    }
    return cv::Mat();
  };
  const int fd = ::memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct rlimit saved;
  const bool raise = ::getrlimit(RLIMIT_FSIZE, &saved) == 0 && saved.rlim_cur < saved.rlim_max;
  if (raise) {
    struct rlimit raised = saved;
    raised.rlim_cur = saved.rlim_max;
    (void)::setrlimit(RLIMIT_FSIZE, &raised);
  }
  int err = 0;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (raise) (void)::setrlimit(RLIMIT_FSIZE, &saved);
  if (err != 0) {
    ::close(fd);
    return failed(err);
  }
  cv::Mat img;
  try {
    img = cv::imread("/proc/self/fd/" + std::to_string(fd), cv::IMREAD_UNCHANGED);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return img;
}

// --- The temporary files being written, for a signal handler ------------------

// One slot per output open at once, each path kept in fixed buffers (two, so
// that a new path is written into the one a handler cannot be reading).
// Slots are taken and given back by the program's own code (gSlotTaken);
// the handler reads only the published index of each.
constexpr size_t kMaxPath = 4096;
struct PendingSlot {
  char paths[2][kMaxPath];
  int dirFds[2];  // the folder each path is relative to (AT_FDCWD: none)
  std::atomic<int> shown{-1};
  int last = 0;
};
PendingSlot gPending[kMaxPendingFiles];
bool gSlotTaken[kMaxPendingFiles];
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// A free slot, taken; -1 when all are.
int takeSlot() {
  for (int i = 0; i < kMaxPendingFiles; ++i)
    if (!gSlotTaken[i]) {
      gSlotTaken[i] = true;
      return i;
    }
  return -1;
}

void publishTemp(int slot, int dirFd, const std::string& path) {
  if (path.size() >= kMaxPath) return;  // such paths are refused before
  PendingSlot& p = gPending[slot];
  const int b = p.last = 1 - p.last;
  std::memcpy(p.paths[b], path.c_str(), path.size() + 1);
  p.dirFds[b] = dirFd;
  p.shown.store(b, std::memory_order_release);
}

void withdrawTemp(int slot) { gPending[slot].shown.store(-1, std::memory_order_release); }

void giveBackSlot(int slot) {
  withdrawTemp(slot);
  gSlotTaken[slot] = false;
}

// The file a write to path (relative to the folder dirFd) replaces: path
// itself, or the end of the chain of symbolic links it starts (which need
// not exist yet). False with errno set for a chain that loops.
bool resolveLinks(int dirFd, const std::string& path, std::string* target) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::fstatat(dirFd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirFd, p.c_str(), &link[0], link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) {
      if (n >= 0) errno = ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<size_t>(n));
    if (link[0] != '/') {
      const size_t slash = p.rfind('/');
      if (slash != std::string::npos) link.insert(0, p.substr(0, slash + 1));
    }
    p = link;
  }
  errno = ELOOP;
  return false;
}

std::string folderPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash != std::string::npos ? path.substr(0, slash + 1) : std::string();
}

std::string namePart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash != std::string::npos ? path.substr(slash + 1) : path;
}

// The folder path lies in (relative to dirFd), looked at through links.
bool folderOf(int dirFd, const std::string& path, struct stat* st) {
  const std::string dir = folderPart(path);
  return ::fstatat(dirFd, dir.empty() ? "." : dir.c_str(), st, 0) == 0 && S_ISDIR(st->st_mode);
}

// Where a write through the symbolic link path (relative to dirFd) would
// land: the end of its chain, in *end. 0 when that end is a file name of
// the folder path lies in (that folder in *folder), -1 when it lies
// anywhere else, an errno value when the chain cannot be followed.
int linkEnd(int dirFd, const std::string& path, std::string* end, struct stat* folder) {
  if (!resolveLinks(dirFd, path, end)) return errno != 0 ? errno : ELOOP;
  const std::string name = namePart(*end);
  struct stat there;
  if (name.empty() || name == "." || name == ".." || !folderOf(dirFd, path, folder) ||
      !folderOf(dirFd, *end, &there) || there.st_dev != folder->st_dev || there.st_ino != folder->st_ino)
    return -1;
  return 0;
}

}  // namespace

void setMaxImagePixels(long long pixels) { gMaxImagePixels = pixels; }
long long maxImagePixels() { return gMaxImagePixels; }

// --- Reading -------------------------------------------------------------------

bool readRegularFile(const std::string& path, long long maxBytes, const char* what, std::string* bytes,
                     std::string* error) {
  auto failWith = [&](int err) {
    *error = err == ENOENT ? path + ": no such " + what + " file (cannot read " + what + ")"
                           : path + ": cannot read " + what + ": " + errnoText(err);
    return false;
  };
  // Looked at before it is opened (opening a device can act on it) and
  // again once open, in case the name changed in between; a FIFO opened
  // without waiting for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failWith(errno);
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return failWith(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  auto tooLarge = [&](long long size) {
    ::close(fd);
    *error = path + ": too large for " + (std::strcmp(what, "image") == 0 ? "an image" : "its kind") + " (" +
             std::to_string(size) + " bytes)";
    return false;
  };
  if (st.st_size > maxBytes) return tooLarge(st.st_size);
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);  // one more: a file that grew is noticed
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (static_cast<long long>(got) > maxBytes) return tooLarge(static_cast<long long>(got));
      data.resize(data.size() * 2);
    }
    const ssize_t n = ::read(fd, &data[got], data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return failWith(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (static_cast<long long>(got) > maxBytes) {
    *error = path + ": too large (" + std::to_string(got) + " bytes)";
    return false;
  }
  data.resize(got);
  bytes->swap(data);
  return true;
}

bool readEncodedImage(const std::string& path, EncodedImage* out, std::string* error) {
  // An encoded image is smaller than its pixels at 16 bytes each (four
  // channels of 32 bits), metadata aside.
  const double limit = static_cast<double>(gMaxImagePixels) * 16.0 + 64.0 * 1024 * 1024;
  const long long maxBytes = limit < 9e18 ? static_cast<long long>(limit) : LLONG_MAX;
  std::string bytes;
  if (!readRegularFile(path, maxBytes, "image", &bytes, error)) return false;
  if (bytes.empty()) {
    *error = path + ": cannot read image: the file is empty";
    return false;
  }
  const ImageInspection in = inspectImage(bytes);
  if (in.sized && pixelsAboveLimit(in.width, in.height, path, error)) return false;
  if (!in.fault.empty()) {
    *error = path + ": cannot read image: " + in.fault;
    return false;
  }
  out->path = path;
  out->bytes.swap(bytes);
  return true;
}

bool decodeImage(const EncodedImage& image, cv::Mat* out, std::string* error) {
  const std::string& path = image.path;
  cv::Mat img;
  std::string why;
  try {
    DecoderMessages messages;
    if (decodedFromFileOnly(image.bytes)) {
      img = decodeFromMemoryFile(image.bytes, &why);
    } else {
      const cv::Mat buffer(1, static_cast<int>(std::min<size_t>(image.bytes.size(), INT_MAX)), CV_8UC1,
                           const_cast<char*>(image.bytes.data()));
      img = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
    }
    messages.end();
    if (img.empty() && why.empty()) why = messages.reason();
  } catch (const std::exception& e) {
    *error = path + ": cannot read image: " + QString::fromLocal8Bit(e.what()).simplified().toStdString();
    return false;
  }
  if (img.empty()) {
    *error = why.empty() ? path + ": cannot read image (unknown format or damaged file)"
                         : path + ": cannot read image: " + why;
    return false;
  }
  if (pixelsAboveLimit(img.cols, img.rows, path, error)) return false;
  *out = img;
  return true;
}

bool readImage(const std::string& path, cv::Mat* out, std::string* error) {
  EncodedImage encoded;
  return readEncodedImage(path, &encoded, error) && decodeImage(encoded, out, error);
}

bool readImageFile(const QString& path, cv::Mat* out, QString* error) {
  std::string err;
  if (readImage(QFile::encodeName(path).toStdString(), out, &err)) return true;
  *error = QFile::decodeName(QByteArray::fromStdString(err));
  return false;
}

// --- Writing -------------------------------------------------------------------

InputFiles::InputFiles(const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs) {
    struct stat st;
    if (::stat(in.c_str(), &st) == 0) files_.emplace(std::make_pair(st.st_dev, st.st_ino), in);
  }
}

const std::string* InputFiles::find(dev_t dev, ino_t ino) const {
  const auto it = files_.find(std::make_pair(dev, ino));
  return it != files_.end() ? &it->second : nullptr;
}

bool checkOutput(const std::string& path, const std::vector<std::string>& inputs, const OutputRules& rules,
                 std::string* error) {
  return checkOutput(path, InputFiles(inputs), rules, error);
}

bool checkOutput(const std::string& path, const InputFiles& inputs, const OutputRules& rules, std::string* error,
                 CheckedOutput* found) {
  if (found != nullptr) *found = CheckedOutput();
  CheckedOutput followed;
  struct stat out;
  if (::lstat(path.c_str(), &out) != 0) return true;  // created when written; a name that cannot be is told then
  if (S_ISLNK(out.st_mode)) {
    if (!rules.followLinks) {
      *error = path + ": a symbolic link: refusing to write through it";
      return false;
    }
    // Followed only to a file of its own folder: never out of the folder
    // written into.
    std::string end;
    struct stat folder;
    const int where = linkEnd(AT_FDCWD, path, &end, &folder);
    if (where > 0) {
      *error = path + ": a symbolic link that cannot be followed: " + errnoText(where);
      return false;
    }
    if (where < 0) {
      *error = path + ": a symbolic link to " + end + ", outside its folder: refusing to write through it";
      return false;
    }
    followed.link = true;
    followed.folderDev = folder.st_dev;
    followed.folderIno = folder.st_ino;
    followed.targetName = namePart(end);
    if (::stat(end.c_str(), &out) != 0) {  // the link's end is created when written
      if (found != nullptr) *found = followed;
      return true;
    }
  }
  if (!S_ISREG(out.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  if (const std::string* in = inputs.find(out.st_dev, out.st_ino)) {
    *error = path + ": refusing to overwrite the input " + *in;
    return false;
  }
  if (!rules.replace) {
    *error = path + ": exists: not replaced without " + rules.forceOption;
    return false;
  }
  if (found != nullptr) *found = followed;
  return true;
}

bool makeFolder(const std::string& dir, std::string* why) {
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && dir[end] != '/') continue;
    if (dir[end - 1] == '/') continue;  // a doubled or final slash
    const std::string part = dir.substr(0, end);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      *why = errnoText(errno);
      return false;
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = errnoText(ENOTDIR);
    return false;
  }
  return true;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::fail(int err, std::string* error) {
  *error = shownPath_ + ": cannot write " + what_ + ": " + errnoText(err);
  discard();
  return false;
}

bool OutputFile::open(const std::string& finalPath, std::string* error, bool followLinks, const char* what) {
  return openAt(AT_FDCWD, finalPath, finalPath, error, followLinks, what);
}

bool OutputFile::openAt(int dirFd, const std::string& finalName, const std::string& shownPath, std::string* error,
                        bool followLinks, const char* what, const CheckedOutput* checked) {
  discard();
  dirFd_ = dirFd;
  shownPath_ = shownPath;
  what_ = what;
  std::string target = finalName;
  struct stat named;
  if (followLinks && ::fstatat(dirFd, finalName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(named.st_mode)) {
    // Written through only to a file of the link's own folder, and only
    // where the check before the run saw the same link end; the rename
    // below goes to that name in that folder, whatever the link does next.
    std::string end;
    struct stat folder;
    const int where = linkEnd(dirFd, finalName, &end, &folder);
    if (where > 0) return fail(where, error);
    const bool asChecked = checked == nullptr || (checked->link && checked->folderDev == folder.st_dev &&
                                                  checked->folderIno == folder.st_ino &&
                                                  checked->targetName == namePart(end));
    if (where < 0 || !asChecked) {
      *error = shownPath_ + ": a symbolic link to " + end +
               (where < 0 ? ", outside its folder" : ", not the one checked when the run began") +
               ": not written through";
      discard();
      return false;
    }
    target = folderPart(finalName) + namePart(end);
  }
  finalPath_ = target;

  // Beside the final file, hidden, named after it and this process; the
  // name is cut so that a long final name still leaves room for the rest.
  const size_t slash = target.rfind('/');
  const std::string dir = slash != std::string::npos ? target.substr(0, slash + 1) : std::string();
  const std::string name = target.substr(slash != std::string::npos ? slash + 1 : 0).substr(0, kTempNameBytes);
  // A slot for the signal handler, kept until commit() or discard().
  slot_ = takeSlot();
  if (slot_ < 0) return fail(EMFILE, error);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = dir + '.' + name + '.' + std::to_string(static_cast<long long>(::getpid())) + '-' +
                             std::to_string(++counter) + ".tmp";
    if (temp.size() >= kMaxPath) return fail(ENAMETOOLONG, error);
    // Published before it exists, so that no moment leaves it unknown to
    // the signal handler; removing a name that is not there does no harm.
    publishTemp(slot_, dirFd, temp);
    const int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      withdrawTemp(slot_);
      if (err == EEXIST) continue;
      return fail(err, error);
    }
    // A replaced file keeps its permission bits, as it did when it was
    // written in place.
    struct stat old;
    if (::fstatat(dirFd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode))
      (void)::fchmod(fd, old.st_mode & 07777);
    fd_ = fd;
    tempPath_ = temp;
    return true;
  }
  return fail(EEXIST, error);
}

bool OutputFile::open(const QString& finalPath, QString* error) {
  std::string err;
  if (open(QFile::encodeName(finalPath).toStdString(), &err)) return true;
  *error = QFile::decodeName(QByteArray::fromStdString(err));
  return false;
}

bool OutputFile::write(const void* data, size_t size, std::string* error) {
  if (fd_ < 0) {
    *error = shownPath_ + ": cannot write " + what_ + ": not open";
    return false;
  }
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO, error);
    done += static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::flush(std::string* error) {
  if (fd_ < 0) {
    if (!tempPath_.empty()) return true;  // flushed before
    *error = shownPath_ + ": cannot write " + what_ + ": not open";
    return false;
  }
  // The data reaches the disk before the name does: after a crash the final
  // name holds the old file or the new one.
  int err = 0;
  if (::fsync(fd_) != 0) err = errno;
  if (::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err != 0) return fail(err, error);
  return true;
}

bool OutputFile::commit(std::string* error) {
  if (!flush(error)) return false;
  if (::renameat(dirFd_, tempPath_.c_str(), dirFd_, finalPath_.c_str()) != 0) return fail(errno, error);
  tempPath_.clear();
  giveBackSlot(slot_);
  slot_ = -1;
  return true;
}

bool OutputFile::commit(QString* error) {
  std::string err;
  if (commit(&err)) return true;
  *error = QFile::decodeName(QByteArray::fromStdString(err));
  return false;
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tempPath_.empty()) ::unlinkat(dirFd_, tempPath_.c_str(), 0);
  tempPath_.clear();
  if (slot_ >= 0) giveBackSlot(slot_);
  slot_ = -1;
}

// --- OutputSet -------------------------------------------------------------------

bool OutputSet::addImage(const std::string& path, const cv::Mat& img) {
  std::vector<uchar> encoded;
  const size_t dot = path.rfind('.');
  try {
    if (dot == std::string::npos || !cv::imencode(path.substr(dot), img, encoded)) encoded.clear();
  } catch (const cv::Exception&) {
    encoded.clear();
  }
  if (encoded.empty()) {
    std::fprintf(stderr, "%s: %s: cannot encode image\n", program_.c_str(), path.c_str());
    return false;
  }
  return add(path, encoded.data(), encoded.size(), "image");
}

bool OutputSet::addText(const std::string& path, const std::string& text) {
  return add(path, text.data(), text.size(), "file");
}

bool OutputSet::add(const std::string& path, const void* data, size_t size, const char* what) {
  files_.push_back(std::make_unique<OutputFile>());
  paths_.push_back(path);
  std::string err;
  if (!files_.back()->open(path, &err, false, what) || !files_.back()->write(data, size, &err)) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), err.c_str());
    return false;
  }
  return true;
}

namespace {

// A file about to be replaced, kept under a second hidden name beside it (a
// hard link) until the set is in place, so that a set whose later rename
// fails can put it back. The name is known to the signal handler; removed
// with the keeper unless put back.
class KeptFile {
 public:
  KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  ~KeptFile() { drop(); }

  bool keep(const std::string& path, std::string* error) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash != std::string::npos ? path.substr(0, slash + 1) : std::string();
    const std::string name = path.substr(slash != std::string::npos ? slash + 1 : 0).substr(0, kTempNameBytes);
    slot_ = takeSlot();
    int err = EMFILE;
    static unsigned counter = 0;
    for (int attempt = 0; slot_ >= 0 && attempt < 100; ++attempt) {
      const std::string kept = dir + '.' + name + '.' + std::to_string(static_cast<long long>(::getpid())) + '-' +
                               std::to_string(++counter) + ".old";
      if (kept.size() >= kMaxPath) {
        err = ENAMETOOLONG;
        break;
      }
      publishTemp(slot_, AT_FDCWD, kept);
      if (::link(path.c_str(), kept.c_str()) == 0) {
        kept_ = kept;
        return true;
      }
      err = errno;
      withdrawTemp(slot_);
      if (err != EEXIST) break;
    }
    *error = path + ": cannot keep the file it replaces until all are written: " + errnoText(err);
    drop();
    return false;
  }
  // Puts the kept file back under path; false with errno set.
  bool restore(const std::string& path) {
    if (::rename(kept_.c_str(), path.c_str()) != 0) return false;
    kept_.clear();
    return true;
  }
  void drop() {
    if (!kept_.empty()) ::unlink(kept_.c_str());
    kept_.clear();
    if (slot_ >= 0) giveBackSlot(slot_);
    slot_ = -1;
  }

 private:
  std::string kept_;
  int slot_ = -1;
};

}  // namespace

bool OutputSet::commit(bool nameReplaced) {
  auto report = [&](const std::string& line) { std::fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str()); };
  // Every name checked and every file on disk before the first rename: a
  // name that cannot be replaced (made a folder meanwhile) stops the set
  // with nothing renamed.
  std::vector<bool> existed(files_.size(), false);
  for (size_t i = 0; i < files_.size(); ++i) {
    struct stat st;
    existed[i] = ::lstat(paths_[i].c_str(), &st) == 0;
    std::string err;
    if (existed[i] && !S_ISREG(st.st_mode)) err = paths_[i] + ": not a regular file";
    if (err.empty()) files_[i]->flush(&err);
    if (!err.empty()) {
      report(err);
      return false;
    }
  }
  std::vector<std::unique_ptr<KeptFile>> kept(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!existed[i]) continue;
    kept[i] = std::make_unique<KeptFile>();
    std::string err;
    if (!kept[i]->keep(paths_[i], &err)) {
      report(err);
      return false;
    }
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    std::string err;
    if (files_[i]->commit(&err)) continue;
    report(err);
    // Whole or not at all: the files renamed so far give way to the ones
    // they replaced, or are removed where none was. One that cannot be is
    // named as new.
    for (size_t j = 0; j < i; ++j) {
      const bool back = existed[j] ? kept[j]->restore(paths_[j]) : ::unlink(paths_[j].c_str()) == 0;
      const int e = errno;
      if (!back)
        report(paths_[j] + ": holds the new file: cannot " +
               (existed[j] ? "put back the one it replaced: " : "remove it: ") + errnoText(e));
    }
    return false;
  }
  for (size_t i = 0; i < files_.size(); ++i)
    if (existed[i] && nameReplaced) report("replaced " + paths_[i]);
  return true;
}

void removePendingTempFilesFromSignal() {
  for (PendingSlot& p : gPending) {
    const int b = p.shown.load(std::memory_order_acquire);
    if (b >= 0) ::unlinkat(p.dirFds[b], p.paths[b], 0);
  }
}

}  // namespace cli
