#pragma once

// Reading a server-sent-event stream: lines are cut at each line feed as
// chunks arrive, classified, and assembled into frames. Lines and frames are
// bounded so that a broken or hostile stream cannot exhaust memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tirn::revision_stream {

inline constexpr std::size_t kMaxLineBytes = 1u << 20;   // 1 MiB
inline constexpr std::size_t kMaxFrameBytes = 4u << 20;  // 4 MiB of data lines

struct SseLine {
  enum class Kind { Event, Data, Comment, Retry, Dispatch, Ignored };
  Kind kind = Kind::Ignored;
  std::string value;  // Event and Data only
  bool operator==(const SseLine&) const = default;
};

SseLine parse_sse_line(std::string_view line);

struct SseFrame {
  std::string event;
  std::string data;
  bool operator==(const SseFrame&) const = default;
};

class SseAssembler {
 public:
  // A frame, or nothing; a frame over the size limit is dropped.
  std::optional<SseFrame> feed(const SseLine& line);
  // The frame being assembled lost a line: it is dropped at its end.
  void poison() { poisoned_ = true; }
  bool oversized_once() {
    bool o = oversized_;
    oversized_ = false;
    return o;
  }

 private:
  std::vector<std::string> data_;
  std::optional<std::string> event_;
  std::size_t bytes_ = 0;
  bool poisoned_ = false;
  bool oversized_ = false;  // set once when the frame passes the limit
};

// Cuts lines from chunks and hands the data of each "revision" frame on.
class SseReader {
 public:
  using FrameFn = std::function<void(const std::string& data)>;
  using DiagFn = std::function<void(const std::string& line)>;
  SseReader(FrameFn on_revision, DiagFn diag) : on_revision_(std::move(on_revision)), diag_(std::move(diag)) {}

  void feed(std::string_view chunk);

 private:
  void line(std::string_view bytes);

  FrameFn on_revision_;
  DiagFn diag_;
  std::string buf_;
  bool discarding_ = false;  // inside a line that passed the limit
  SseAssembler assembler_;
};

// The text form of a read error in the stream-ended message: the text in
// double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text);

}  // namespace tirn::revision_stream
