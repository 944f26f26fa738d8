#pragma once
// Pseudo-terminals: a program run with a terminal of its own, read and written through the
// master side.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/process/process.hpp"
#include "common/result/result.hpp"

namespace vtr::pty {

struct Size {
  uint16_t rows = 24;
  uint16_t cols = 80;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  bool operator==(const Size&) const = default;
};

// Reads what the terminal prints. The end of output (every slave handle closed, which Linux
// reports as EIO) reads as 0 bytes.
class Reader {
 public:
  explicit Reader(process::Fd fd) : fd_(std::move(fd)) {}
  vtr::Result<size_t> read(char* buf, size_t len);
  int fd() const { return fd_.get(); }

 private:
  process::Fd fd_;
};

// Writes keystrokes into the terminal.
class Writer {
 public:
  explicit Writer(process::Fd fd) : fd_(std::move(fd)) {}
  vtr::Status write_all(std::string_view data);
  int fd() const { return fd_.get(); }

 private:
  process::Fd fd_;
};

class Pty {
 public:
  // A new terminal pair of the given size.
  static vtr::Result<Pty> open(Size size);

  // Starts `cmd` with the slave side as its stdin, stdout, stderr and controlling terminal, as
  // the leader of a new session. The program is found on the command's own PATH. A missing or
  // non-folder working folder becomes the home folder (HOME of the command's environment, else
  // the account's); SHELL is set to the account's login shell when the environment has none.
  // A program that cannot be executed fails here with the system error text.
  vtr::Result<process::Child> spawn(process::Command cmd) const;

  vtr::Status resize(Size size);
  vtr::Result<Size> size() const;

  // Independent handles on the master side; each stays usable after this object is gone.
  vtr::Result<Reader> reader() const;
  vtr::Result<Writer> writer() const;

  int master_fd() const { return master_.get(); }
  const std::string& slave_name() const { return slave_name_; }

 private:
  Pty(process::Fd master, std::string slave_name)
      : master_(std::move(master)), slave_name_(std::move(slave_name)) {}
  process::Fd master_;
  std::string slave_name_;
};

struct HangupOptions {
  int rechecks = 4;  // after the first check, which is immediate
  std::chrono::milliseconds interval{50};
};

// Stops a terminal's child: SIGHUP, then a check at once and up to `rechecks` more at
// `interval`; still running then, SIGKILL. The child is reaped when it was seen to exit; after
// a SIGKILL the caller waits for it.
vtr::Status kill_child(process::Child& child, const HangupOptions& opts = {});

}  // namespace vtr::pty
