// The colour squares of the 24-bit LogLuv encoding (a data unit of the
// LogLuv codec).
#ifndef BRENNIC_CODECS_LOGLUV_UV_TABLE_H_
#define BRENNIC_CODECS_LOGLUV_UV_TABLE_H_

namespace brennic::detail {

struct LogLuvUvRow {
  float ustart;  // u' where the row's first square starts
  short nus;     // squares in the row
  short ncum;    // squares in all the rows below
};

constexpr int kLogLuvUvRowCount = 163;
constexpr int kLogLuvUvIndexCount = 16289;
constexpr double kLogLuvUvSquare = 0.0035;
constexpr double kLogLuvUvVStart = 0.01694;

extern const LogLuvUvRow kLogLuvUvRows[kLogLuvUvRowCount];

}  // namespace brennic::detail

#endif  // BRENNIC_CODECS_LOGLUV_UV_TABLE_H_
