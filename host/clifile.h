// Files of the command-line programs (valve-host, hubcut, hubgen): reading
// an input, an image among them, and writing an output.
//
// Reading: only a regular file is read (a FIFO or device is refused without
// waiting on it), whole, into memory; a failure names the system's reason.
// An image is refused above maxImagePixels() from the size its header
// declares, before it is decoded (cliimage.h), and a PNG or JPEG file whose structure is
// cut short or damaged is refused before its decoder sees it. What a decoder
// prints while it decodes (libpng, OpenCV's codecs) is held back, and its
// reason told in the one line of the refusal. The formats OpenCV decodes
// only from a file (HDR, PFM, Sun raster, OpenEXR) are given to it as a
// file in memory, so that no copy is left in the temporary folder; a
// file-size limit is raised to its hard limit while that file is filled.
//
// Writing: each output is written under a temporary name beside it,
// ".NAME.PID-N.tmp", and renamed into place once complete, so that its final
// name holds either its former content or the whole new file, never part of
// one: not after a failed write, a full disk, an interrupt or a kill. The
// temporary files of the outputs not yet committed are known to a signal
// handler, which may remove them before the process ends
// (removePendingTempFilesFromSignal).
// Before anything is written, checkOutput refuses an output that is one of
// the inputs (by device and inode, so links and other spellings are
// caught), that is not a regular file, and, as the program asks, a symbolic
// link or an existing file. A symbolic link is written through only to a
// file of its own folder, and where the check saw it, only while it leads
// where it led then: a link that appears under an output name later, or
// leads elsewhere, is refused when the file is opened.
//
// Paths are bytes as given on the command line (std::string); the QString
// forms are valve-host's.
#pragma once

#include "mrcore.h"

#include <fcntl.h>

#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// Largest image or matrix, in pixels, that is read (100 MP unless set).
constexpr long long kDefaultMaxImagePixels = 100000000;
void setMaxImagePixels(long long pixels);
long long maxImagePixels();

// Reads the whole of a regular file of at most maxBytes. False with *error:
// "PATH: no such WHAT file (cannot read WHAT)" when it does not exist, "PATH: not a regular
// file", "PATH: cannot read WHAT: REASON" (the system's reason) or "PATH:
// too large for WHAT (N bytes)".
bool readRegularFile(const std::string& path, long long maxBytes, const char* what, std::string* bytes,
                     std::string* error);

// Reads an image file unchanged (1, 3 or 4 channels as stored; 8 or more
// bits). Refuses what is not a regular file, a PNG or JPEG file cut short
// or damaged, and images above maxImagePixels(): from the header before
// decoding where it can be read, else after decoding. *error is one line
// naming the path: "PATH: W x H pixels is above the limit of N pixels (see
// --max-pixels)", "PATH: cannot read image: REASON", ...
bool readImage(const std::string& path, cv::Mat* out, std::string* error);
bool readImageFile(const QString& path, cv::Mat* out, QString* error);

// readImage in two steps, for a program that has more to check between
// them: the file read and looked over (everything refused before
// decoding), then decoded.
struct EncodedImage {
  std::string path;
  std::string bytes;
};
bool readEncodedImage(const std::string& path, EncodedImage* out, std::string* error);
bool decodeImage(const EncodedImage& image, cv::Mat* out, std::string* error);

// How an output path may be written.
struct OutputRules {
  // A symbolic link whose chain ends at a file of the link's own folder is
  // written through (that file replaced); one leading anywhere else is
  // refused. Without, every link is refused.
  bool followLinks = true;
  bool replace = true;      // an existing file is replaced; else refused (forceOption names the option)
  const char* forceOption = "--force";
};

// What checkOutput found under an output name, for the write that comes
// later: a link it allowed is followed then only while it still ends at
// the same name in the same folder.
struct CheckedOutput {
  bool link = false;           // the name was a symbolic link, written through
  dev_t folderDev = 0;         // the folder of the name and of its link's end
  ino_t folderIno = 0;
  std::string targetName;      // the file name the link's chain ended at
};

// Checks a path about to be written, before anything is: when it exists it
// must be a regular file (or a link to one of its own folder, or to a name
// not taken there, where links are followed), none of the inputs, and
// replaceable under the rules. False with *error: "PATH: not a regular
// file", "PATH: refusing to overwrite the input INPUT", "PATH: a symbolic
// link: refusing to write through it", "PATH: a symbolic link to TARGET,
// outside its folder: refusing to write through it", "PATH: exists: not
// replaced without --force". *found, when given, is what the write must
// see again to follow a link.
bool checkOutput(const std::string& path, const std::vector<std::string>& inputs, const OutputRules& rules,
                 std::string* error);

// A run's inputs by device and inode, each looked at once, for checking
// many outputs against them (a batch's).
class InputFiles {
 public:
  explicit InputFiles(const std::vector<std::string>& inputs);
  // The first input that is the file (dev, ino), or nullptr.
  const std::string* find(dev_t dev, ino_t ino) const;

 private:
  std::map<std::pair<dev_t, ino_t>, std::string> files_;
};
bool checkOutput(const std::string& path, const InputFiles& inputs, const OutputRules& rules, std::string* error,
                 CheckedOutput* found = nullptr);

// Creates dir and its missing parents; false with the system's reason.
bool makeFolder(const std::string& dir, std::string* why);

// The most outputs open at once; open() refuses another (EMFILE).
constexpr int kMaxPendingFiles = 16;

// The most bytes of the final name that a temporary file's name keeps, so
// that a long final name still leaves room for the rest.
constexpr size_t kTempNameBytes = 200;

// One output being written: open() creates the temporary file beside the
// final path, write() fills it, commit() renames it into place. Destroyed
// without a commit, it removes the temporary file and the final path is
// left as it was.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file for finalPath. With followLinks, a final path
  // that is a symbolic link is written through it when its chain ends at a
  // file of the link's own folder (that file is replaced), and, given
  // checked (what checkOutput found before the run), only where the check
  // saw that link end at the same name in the same folder; any other link
  // is refused ("PATH: a symbolic link ...: not written through"), its
  // target left alone. Without followLinks, the name itself is replaced,
  // never a link's target. A link that takes the name after open() is
  // replaced by the rename, never followed. An existing file keeps its
  // permission bits. False with *error ("PATH: cannot write WHAT: REASON")
  // when no file can be created there.
  bool open(const std::string& finalPath, std::string* error, bool followLinks = true, const char* what = "image");
  bool open(const QString& finalPath, QString* error);
  // open() with every name relative to the folder dirFd (held open by the
  // caller until commit or discard): the temporary file, the rename and a
  // link followed, so that a name that comes to lead to another folder
  // meanwhile changes nothing. shownPath names the file in messages.
  bool openAt(int dirFd, const std::string& finalName, const std::string& shownPath, std::string* error,
              bool followLinks = true, const char* what = "image", const CheckedOutput* checked = nullptr);
  // The temporary file's descriptor while open, else -1.
  int fd() const { return fd_; }
  // Writes all of the bytes; false with *error and the file discarded when
  // the system refuses (a full disk, a file-size limit).
  bool write(const void* data, size_t size, std::string* error);
  // Flushes the file to disk and closes it, still under its temporary name.
  // False with *error when that fails; the temporary file is then removed.
  bool flush(std::string* error);
  // Flushes (unless done) and renames the file to the final path. False with
  // *error when either fails; the temporary file is then removed.
  bool commit(std::string* error);
  bool commit(QString* error);
  // Removes the temporary file, if any, leaving the final path alone.
  void discard();

 private:
  bool fail(int err, std::string* error);

  int fd_ = -1;
  int dirFd_ = AT_FDCWD;  // the folder names are relative to (AT_FDCWD unless openAt)
  std::string finalPath_;  // the file replaced (a link's target, where links are followed)
  std::string shownPath_;  // the path as given, for messages
  std::string what_ = "image";
  std::string tempPath_;
  int slot_ = -1;  // where the signal handler finds tempPath_
};

// Outputs written together (the files of one tool run): each is written
// under its temporary name as it is added, none is renamed into place before
// all are complete, and the set is put in place whole or not at all: every
// name is checked before the first rename, the files replaced are kept until
// the last rename, and a rename that fails puts back what the earlier ones
// replaced (a file that cannot be put back is named). A symbolic link at an
// output name is replaced, never written through. Failures are printed as
// one line "PROGRAM: MESSAGE" on standard error; the outputs not renamed are
// removed with the set.
class OutputSet {
 public:
  explicit OutputSet(const char* program) : program_(program) {}
  // Encodes img as the extension of path says (".png") and adds it.
  bool addImage(const std::string& path, const cv::Mat& img);
  bool addText(const std::string& path, const std::string& text);
  bool add(const std::string& path, const void* data, size_t size, const char* what);
  // Renames each into place, in the order added, or none; with
  // nameReplaced, each that replaced a file is named ("PROGRAM: replaced
  // PATH").
  bool commit(bool nameReplaced);

 private:
  std::string program_;
  std::vector<std::unique_ptr<OutputFile>> files_;
  std::vector<std::string> paths_;
};

// Removes the temporary files of the outputs open and not yet committed.
// Async-signal-safe: for a handler that ends the process.
void removePendingTempFilesFromSignal();

}  // namespace cli
