// A buffered text file whose every write and whose close are checked: a
// file that can not be opened, or a write that fails (a full disk), ends the
// run with an error record.
#pragma once

#include <cstdio>
#include <string>

class TextWriter {
public:
    // Creates or truncates `file`; "can not open the file [<file>] to write."
    // when that fails.
    explicit TextWriter(std::string file);
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // Text is gathered here and written out by `put` once it is large.
    std::string& buffer() { return buffer_; }
    void put(const std::string& text);
    // Writes whatever the buffer holds.
    void drain();
    // Writes the rest, closes the file and checks both.
    void close();

    const std::string& name() const { return file_; }

private:
    std::string file_;
    std::FILE* fp_ = nullptr;
    std::string buffer_;
};

// x in the default stream format of a number (six significant digits).
void append_number(std::string& out, double x);
