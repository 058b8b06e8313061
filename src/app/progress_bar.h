// A one-line terminal progress bar for long loops:
//   [■■■■■■■■■■■                                  ] 24% [00m:03s<00m:09s]
// Width 45, fill and lead "■", remainder blanks, then the percentage, the
// elapsed and the estimated remaining time. Update it from the main thread
// only; it writes to standard output unless another stream is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <string>

class ProgressBar {
public:
    explicit ProgressBar(std::ostream& os);
    ProgressBar();
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Sets the bar to `percent` (clamped to 0..100) and redraws it when the
    // value changed; reaching 100 ends the line.
    void set_progress(std::size_t percent);
    // Ends the line at its current value unless 100 already ended it.
    void mark_as_completed();
    std::size_t progress() const { return percent_; }
    bool is_completed() const { return completed_; }

    // The text of the bar for a percentage and elapsed seconds (no line control).
    static std::string render(std::size_t percent, double elapsed_seconds);

private:
    void draw();
    std::ostream& os_;
    std::chrono::steady_clock::time_point start_;
    std::size_t percent_ = 0;
    bool drawn_ = false;
    bool completed_ = false;
};
