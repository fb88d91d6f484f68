/*
 * Finds the nearest .env file at or above the working directory and adds its entries to the
 * process environment. The parser moves a single position through the text; each helper starts
 * where the previous one stopped, and a line that does not parse is skipped without an error. A
 * missing or unreadable file is ignored too. run_cli calls load_dotenv before it sets up logging,
 * so that the file can supply the variables read there.
 */
#include "main/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace lorvane::main {

namespace fs = std::filesystem;

namespace {

// Holds only a view, so the text must outlive the parser; the pairs it returns own their strings.
class DotenvParser {
  public:
    explicit DotenvParser(std::string_view text) : text_(text) {
        // A UTF-8 byte order mark is not made of key characters and would make the first line
        // unreadable.
        if (text_.starts_with("\xEF\xBB\xBF")) {
            text_.remove_prefix(3);
        }
    }

    std::vector<std::pair<std::string, std::string>> run() {
        std::vector<std::pair<std::string, std::string>> out;
        while (true) {
            skip_while([](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
            if (at_end()) {
                return out;
            }
            const std::size_t line_start = pos_;
            if (auto entry = assignment()) {
                out.push_back(std::move(*entry));
            } else {
                // A quoted value may have crossed several lines before it failed. Going back to
                // the first of them gives up that line alone: after an unclosed A="x, a B=1 on the
                // next line is still read.
                pos_ = line_start;
                skip_line();
            }
        }
    }

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    // The '\0' at the end matches none of the characters the callers test for, which spares them a
    // bounds check.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }

    template <class Pred>
    void skip_while(Pred pred) {
        while (!at_end() && pred(text_[pos_])) {
            ++pos_;
        }
    }
    void skip_blanks() {
        skip_while([](char c) { return c == ' ' || c == '\t'; });
    }
    void skip_line() {
        skip_while([](char c) { return c != '\n'; });
    }

    static bool key_char(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.';
    }

    // Blanks and an optional comment up to the end of the line.
    bool rest_of_line_empty() {
        skip_blanks();
        if (peek() == '#') {
            skip_line();
        }
        if (peek() == '\r') {
            ++pos_;
        }
        // The newline itself stays unread; run skips it before the next entry.
        return at_end() || peek() == '\n';
    }

    std::optional<std::pair<std::string, std::string>> assignment() {
        if (peek() == '#') {
            return std::nullopt;
        }
        // "export" is a prefix only when a blank follows; in "export=1" or "exported=1" it belongs
        // to the key.
        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < text_.size() &&
            (text_[pos_ + 6] == ' ' || text_[pos_ + 6] == '\t')) {
            pos_ += 6;
            skip_blanks();
        }
        const std::size_t key_start = pos_;
        skip_while(key_char);
        std::string key(text_.substr(key_start, pos_ - key_start));
        // A key may contain digits but not begin with one.
        if (key.empty() || (key[0] >= '0' && key[0] <= '9')) {
            return std::nullopt;
        }
        skip_blanks();
        if (peek() != '=') {
            return std::nullopt;
        }
        ++pos_;
        skip_blanks();
        std::optional<std::string> value;
        if (peek() == '\'') {
            value = single_quoted();
        } else if (peek() == '"') {
            value = double_quoted();
        } else {
            value = bare();
        }
        // Text after a closing quote, as in A='x'y, rejects the whole entry.
        if (!value || !rest_of_line_empty()) {
            return std::nullopt;
        }
        return std::make_pair(std::move(key), std::move(*value));
    }

    std::optional<std::string> single_quoted() {
        // The search does not stop at line ends, so the value may span lines. Backslashes are kept
        // as they are, and the value cannot contain a single quote.
        const std::size_t close = text_.find('\'', pos_ + 1);
        if (close == text_.npos) {
            return std::nullopt;
        }
        std::string value(text_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
        return value;
    }

    std::optional<std::string> double_quoted() {
        std::string value;
        for (++pos_; !at_end(); ++pos_) {
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return value;
            }
            // A backslash in last place has nothing to escape; without this test the next read
            // would go past the end.
            if (c != '\\' || pos_ + 1 >= text_.size()) {
                value += c;
                continue;
            }
            // Steps onto the escaped character, and the loop's own increment then passes it, so \"
            // adds a quote to the value without closing it.
            const char escaped = text_[++pos_];
            switch (escaped) {
                case 'n':
                    value += '\n';
                    break;
                case 'r':
                    value += '\r';
                    break;
                case 't':
                    value += '\t';
                    break;
                case '"':
                case '\\':
                case '$':
                    value += escaped;
                    break;
                default:
                    // An unknown escape keeps its backslash: "C:\dir" stays as written.
                    value += '\\';
                    value += escaped;
            }
        }
        return std::nullopt;
    }

    std::string bare() {
        const std::size_t start = pos_;
        std::size_t end = start;
        while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r') {
            // A '#' starts a comment only after a blank: A=x#1 gives "x#1", A=x #1 gives "x". As
            // the first character of the value it is kept, so A=#1 gives "#1".
            if (text_[end] == '#' && end > start &&
                (text_[end - 1] == ' ' || text_[end - 1] == '\t')) {
                break;
            }
            ++end;
        }
        std::string_view value = text_.substr(start, end - start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        // Stops at the comment or line end, which rest_of_line_empty then consumes or accepts.
        pos_ = end;
        return std::string(value);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    return DotenvParser(text).run();
}

std::optional<fs::path> find_dotenv(const fs::path& start) {
    std::error_code ec;
    for (fs::path dir = start;; dir = dir.parent_path()) {
        fs::path candidate = dir / ".env";
        // A directory named .env does not count, and a lookup error is treated as no file, so the
        // search moves on to the parent.
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
        // Ends the climb at the root, whose parent is itself. A relative start such as "a/b" tries
        // a/b, a and finally the empty path, which means the working directory.
        if (!dir.has_relative_path()) {
            return std::nullopt;
        }
    }
}

void load_dotenv() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) {
        return;
    }
    const auto file = find_dotenv(cwd);
    if (!file) {
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream content;
    if (!in || !(content << in.rdbuf())) {
        return;
    }
    for (const auto& [key, value] : parse_dotenv(content.str())) {
        // Variables already set win over the file. For the same reason the first of two entries
        // with the same key stays in force.
        setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
    }
}

}  // namespace lorvane::main
