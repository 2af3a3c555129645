// json::Decoder: finds where each value of a stream ends with the scanner,
// as Go's Decoder.readValue does, then decodes those bytes.
#include "internal/core/json.h"
#include "internal/core/json_scanner.h"

namespace vemo::core::json {

namespace {
constexpr size_t minRead = 512;
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Input held in memory is whole from the start, so eof_ is already set and refill() returns ErrEOF
// before it could call the empty read_.
Decoder::Decoder(std::string_view data) : data_(data), eof_(true) {}

Decoder::Decoder(ReadFunc read) : read_(std::move(read)) {}

// In stream mode the views point into buf_, so the next refill() invalidates them.
std::string_view Decoder::buffer() const { return read_ ? std::string_view(buf_) : data_; }

Error Decoder::refill() {
  if (eof_) return ErrEOF;
  // Drop what was decoded already, then read more.
  if (scanp_ > 0) {
    consumed_ += static_cast<int64_t>(scanp_);
    // The unread bytes move to the front. nextValue() counts its progress from scanp_, so that
    // count stays right after the move.
    buf_.erase(0, scanp_);
    scanp_ = 0;
  }
  size_t have = buf_.size();
  size_t want = std::max(minRead, have);
  buf_.resize(have + want);
  Result<size_t> n = read_(buf_.data() + have, want);
  if (!n) {
    buf_.resize(have);
    return n.error();
  }
  // The clamp keeps the size within the room offered, even if the callback reports more than want.
  buf_.resize(have + std::min(*n, want));
  if (*n == 0) {
    eof_ = true;
    return ErrEOF;
  }
  return {};
}

Result<std::string_view> Decoder::nextValue() {
  // The first failure is kept, so later calls return it without scanning again.
  if (err_) return std::unexpected(err_);
  detail::Scanner scan;
  scan.bytes = InputOffset();  // syntax error offsets count from the stream start
  size_t scanned = 0;          // bytes of the value scanned so far, from scanp_
  for (;;) {
    std::string_view buf = buffer();
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    size_t end = 0;
    bool done = false;
    // Scanning resumes where the last pass stopped. With scanp_ 10 and 30 bytes buffered, scanned
    // becomes 20; after the refill scanp_ is 0 and i starts at 20.
    for (size_t i = scanp_ + scanned; i < buf.size(); ++i) {
      size_t run = scan.SkipStringRun(p + i, buf.size() - i);
      if (run > 0) {
        scan.bytes += static_cast<int64_t>(run);
        i += run - 1;
        continue;
      }
      scan.bytes++;
      detail::ScanOp op = scan.Step(p[i]);
      // A number is known to be over only at the byte after it: for "12 3" the end is 2, and the
      // space stays unread.
      if (op == detail::ScanOp::End) {
        // The value ended before this byte.
        end = i;
        done = true;
        break;
      }
      if (op == detail::ScanOp::EndObject || op == detail::ScanOp::EndArray) {
        // The bracket closing the outermost container ends the value at once, without waiting for
        // another byte from the stream.
        if (scan.EndTop()) {
          end = i + 1;
          done = true;
          break;
        }
      }
      if (op == detail::ScanOp::Error) {
        err_ = scan.Err();
        return std::unexpected(err_);
      }
    }
    if (done) {
      std::string_view value = buf.substr(scanp_, end - scanp_);
      valueOffset_ = consumed_ + static_cast<int64_t>(scanp_);
      scanp_ = end;
      return value;
    }
    scanned = buf.size() - scanp_;
    Error err = refill();
    if (err) {
      if (err.Is(ErrEOF)) {
        // A number at the very end of the input has no byte after it, so a space stands in for
        // one.
        if (scan.Step(' ') == detail::ScanOp::End) {
          std::string_view all = buffer();
          std::string_view value = all.substr(scanp_);
          valueOffset_ = consumed_ + static_cast<int64_t>(scanp_);
          scanp_ = all.size();
          return value;
        }
        std::string_view rest = buffer().substr(scanp_);
        // Only space left means a normal end of the stream; anything else is a value cut short.
        bool nonSpace = false;
        for (char c : rest) nonSpace = nonSpace || !isSpace(c);
        err = nonSpace ? ErrUnexpectedEOF : ErrEOF;
      }
      err_ = err;
      return std::unexpected(err_);
    }
    // refill() moves the unread input to the front of the buffer.
  }
}

bool Decoder::More() {
  for (;;) {
    std::string_view buf = buffer();
    // This peeks without moving scanp_, so nextValue() still sees the same bytes.
    for (size_t i = scanp_; i < buf.size(); ++i) {
      if (isSpace(buf[i])) continue;
      return buf[i] != ']' && buf[i] != '}';
    }
    if (err_ || refill()) return false;
  }
}

int64_t Decoder::InputOffset() const { return consumed_ + static_cast<int64_t>(scanp_); }

std::string_view Decoder::Buffered() const { return buffer().substr(scanp_); }

}  // namespace vemo::core::json
