// The time limit of a whole exchange with one machine (several requests in a row): every
// operation waits at most its own time-out, never past the exchange's deadline, which is
// EXCHANGE_TIMEOUT_FACTOR per-operation time-outs after the start, or an earlier deadline
// handed down by the caller.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace korvane {

inline constexpr int EXCHANGE_TIMEOUT_FACTOR = 3;

class ExchangeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExchangeBudget(double per_operation_s, std::optional<Clock::time_point> outer_deadline = std::nullopt)
      : per_operation_(seconds(per_operation_s)),
        deadline_(Clock::now() + per_operation_ * EXCHANGE_TIMEOUT_FACTOR) {
    if (outer_deadline) deadline_ = std::min(deadline_, *outer_deadline);
  }

  Clock::time_point deadline() const { return deadline_; }
  bool spent() const { return Clock::now() >= deadline_; }
  // When the next operation must be over: its own time-out from now, capped by the deadline.
  Clock::time_point operation_deadline() const { return std::min(Clock::now() + per_operation_, deadline_); }
  // The same as seconds from now (0 once the budget is spent).
  double operation_timeout_s() const {
    const auto left = operation_deadline() - Clock::now();
    return left.count() > 0 ? std::chrono::duration<double>(left).count() : 0.0;
  }

 private:
  static Clock::duration seconds(double s) {
    constexpr double one_day = 86400.0;
    if (!(s > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(s, one_day)));
  }

  Clock::duration per_operation_;
  Clock::time_point deadline_;
};

}  // namespace korvane
