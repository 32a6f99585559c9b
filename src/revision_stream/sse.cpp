/*
 * Turns raw stream bytes into the data of revision frames. Chunks are cut at line feeds, each line
 * is classified, and event and data lines are gathered until a blank line closes the frame. A line
 * or frame over its limit poisons the frame being built, which is then dropped whole at its blank
 * line, and reading goes on with the next one.
 */
#include "sse.hpp"

#include <cstdio>

#include "http_client/http_client.hpp"

namespace tirn::revision_stream {

SseLine parse_sse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return {SseLine::Kind::Dispatch, {}};
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {SseLine::Kind::Ignored, {}};
  if (colon == 0) return {SseLine::Kind::Comment, {}};
  std::string_view field = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") return {SseLine::Kind::Data, std::string(value)};
  if (field == "event") return {SseLine::Kind::Event, std::string(value)};
  if (field == "retry") return {SseLine::Kind::Retry, {}};
  return {SseLine::Kind::Ignored, {}};
}

std::optional<SseFrame> SseAssembler::feed(const SseLine& line) {
  switch (line.kind) {
    case SseLine::Kind::Event: event_ = line.value; return std::nullopt;
    case SseLine::Kind::Data:
      if (poisoned_) return std::nullopt;
      // The extra byte counts the line feed that joins this line to the one before: data lines of
      // 3 and 4 bytes give 3 + 1 + 4 = 8.
      bytes_ += line.value.size() + (data_.empty() ? 0 : 1);
      if (bytes_ > kMaxFrameBytes) {
        poisoned_ = true;
        oversized_ = true;
        data_.clear();
        return std::nullopt;
      }
      data_.push_back(line.value);
      return std::nullopt;
    case SseLine::Kind::Dispatch: {
      // Both flags are read before the reset below clears their sources, so a dropped frame leaves
      // nothing behind for the next one.
      bool poisoned = poisoned_;
      bool empty = !event_ && data_.empty();
      SseFrame frame;
      frame.event = event_.value_or("");
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i) frame.data += '\n';
        frame.data += data_[i];
      }
      data_.clear();
      event_.reset();
      bytes_ = 0;
      poisoned_ = false;
      if (poisoned || empty) return std::nullopt;
      return frame;
    }
    default: return std::nullopt;
  }
}

void SseReader::line(std::string_view bytes) {
  if (bytes.size() > kMaxLineBytes) {
    diag_("[revision_stream] line over 1 MiB dropped");
    assembler_.poison();
    return;
  }
  auto frame = assembler_.feed(parse_sse_line(http_client::lossy_utf8(bytes)));
  if (assembler_.oversized_once()) diag_("[revision_stream] frame over 4 MiB dropped");
  if (frame && frame->event == "revision") on_revision_(frame->data);
}

void SseReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t lf = chunk.find('\n');
    // This line has already been reported and its frame poisoned; the rest is skipped up to its
    // line feed, which may come in a later chunk.
    if (discarding_) {
      if (lf == std::string_view::npos) return;
      discarding_ = false;
      chunk.remove_prefix(lf + 1);
      continue;
    }
    if (lf == std::string_view::npos) {
      buf_.append(chunk);
      if (buf_.size() > kMaxLineBytes) {
        diag_("[revision_stream] line over 1 MiB dropped");
        assembler_.poison();
        buf_.clear();
        buf_.shrink_to_fit();
        discarding_ = true;
      }
      return;
    }
    // A line that lies wholly inside one chunk is read in place; only a split line goes through
    // the buffer.
    if (buf_.empty()) {
      line(chunk.substr(0, lf));
    } else {
      buf_.append(chunk.substr(0, lf));
      line(buf_);
      buf_.clear();
    }
    chunk.remove_prefix(lf + 1);
  }
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tirn::revision_stream
