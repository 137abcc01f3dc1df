// Error text carried by the player object, the demultiplexer and both
// decoders. Errors are text, kept until the object dies; the player gathers
// them into its own (MOVARA_error).
#ifndef MOVARA_BASE_MPEG_ERROR_H
#define MOVARA_BASE_MPEG_ERROR_H

namespace movara::detail {

class MPEGerror {
 public:
  // A later report overwrites an earlier one; nothing clears an error.
  void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool HasError() const { return message_ != nullptr; }
  const char* ErrorText() const { return message_; }

 private:
  static constexpr int kTextSize = 512;
  char text_[kTextSize] = {};
  const char* message_ = nullptr;
};

}  // namespace movara::detail

#endif  // MOVARA_BASE_MPEG_ERROR_H
