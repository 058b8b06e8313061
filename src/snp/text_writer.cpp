/*
 * Implements the buffered writer: put appends to a string and writes it out once it holds 1 MiB,
 * drain writes whatever is buffered and checks the count, and close drains, flushes and closes
 * while reporting any failure. The destructor closes the file only when close was not called,
 * since close leaves the handle null.
 */
#include "snp/text_writer.h"

#include <utility>

#include "logger.h"

namespace {
constexpr std::size_t flush_size = 1u << 20;
}

TextWriter::TextWriter(std::string file) : file_(std::move(file)) {
    fp_ = std::fopen(file_.c_str(), "w");
    if (fp_ == nullptr) log_error("can not open the file [" + file_ + "] to write.");
}

TextWriter::~TextWriter() {
    if (fp_ != nullptr) std::fclose(fp_);
}

void TextWriter::put(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= flush_size) drain();
}

void TextWriter::drain() {
    if (buffer_.empty()) return;
    const bool ok = std::fwrite(buffer_.data(), 1, buffer_.size(), fp_) == buffer_.size();
    buffer_.clear();
    if (!ok) log_error("can not write the file [" + file_ + "].");
}

void TextWriter::close() {
    drain();
    const bool flushed = std::fflush(fp_) == 0 && !std::ferror(fp_);
    const bool closed = std::fclose(fp_) == 0;
    fp_ = nullptr;
    if (!flushed || !closed) log_error("can not write the file [" + file_ + "].");
}

void append_number(std::string& out, double x) {
    char text[32];
    const int k = std::snprintf(text, sizeof text, "%g", x);
    // A negative return from snprintf appends nothing.
    out.append(text, static_cast<std::size_t>(k > 0 ? k : 0));
}
