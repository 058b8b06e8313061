/*
 * Draws the bar described in its header by rewriting one terminal line after a carriage return.
 * set_progress clamps and stores the percentage, and draw measures the time since construction and
 * prints render's text. Reaching 100 or calling mark_as_completed ends the line with a single
 * newline, and completed_ blocks further drawing. The destructor ends a drawn but unfinished line
 * so later output starts on a fresh line.
 */
#include "app/progress_bar.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

constexpr std::size_t kWidth = 45;
const char* const kFill = "\xE2\x96\xA0";  // U+25A0 black square

std::string clock_text(double seconds) {
    // Negative or non-finite seconds print as zero, and fractions are truncated toward zero.
    const long long s = seconds < 0 || !std::isfinite(seconds) ? 0 : static_cast<long long>(seconds);
    char buf[48];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%02lldh:%02lldm:%02llds", s / 3600, (s % 3600) / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%02lldm:%02llds", s / 60, s % 60);
    return buf;
}

}  // namespace

ProgressBar::ProgressBar(std::ostream& os) : os_(os), start_(std::chrono::steady_clock::now()) {}
ProgressBar::ProgressBar() : ProgressBar(std::cout) {}

ProgressBar::~ProgressBar() {
    if (drawn_ && !completed_) {
        os_ << '\n';
        os_.flush();
    }
}

std::string ProgressBar::render(std::size_t percent, double elapsed_seconds) {
    if (percent > 100) percent = 100;
    // Filled cells round down: 24% gives 24 * 45 / 100 = 10 squares.
    const std::size_t filled = percent * kWidth / 100;
    std::string text = "[";
    for (std::size_t i = 0; i < filled; ++i) text += kFill;
    text.append(kWidth - filled, ' ');
    text += "] " + std::to_string(percent) + "% [" + clock_text(elapsed_seconds) + "<";
    // At 0% there is no rate to extrapolate from, so the remaining time is shown as dashes.
    if (percent == 0)
        text += "--m:--s";
    else
        text += clock_text(elapsed_seconds * static_cast<double>(100 - percent) / static_cast<double>(percent));
    text += "]";
    return text;
}

void ProgressBar::draw() {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    os_ << '\r' << render(percent_, elapsed);
    os_.flush();
    drawn_ = true;
}

void ProgressBar::set_progress(std::size_t percent) {
    if (completed_) return;
    if (percent > 100) percent = 100;
    // The first call always draws, even at 0, so an unchanged value is skipped only after a draw.
    if (drawn_ && percent == percent_) return;
    percent_ = percent;
    draw();
    if (percent_ == 100) mark_as_completed();
}

void ProgressBar::mark_as_completed() {
    if (completed_) return;
    if (!drawn_) draw();
    os_ << '\n';
    os_.flush();
    completed_ = true;
}
