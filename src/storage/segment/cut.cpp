#include "storage/segment/cut.hpp"

#include <cstdint>
#include <vector>

#include "domain/unicode.hpp"
#include "domain/utf8.hpp"
#include "storage/segment/dictionary_data.hpp"
#include "storage/segment/prefix_dict.hpp"

namespace lorvane::storage::segment {

namespace {

const PrefixDictionary& dictionary() {
    static const PrefixDictionary dict(embedded_dictionary());
    return dict;
}

bool is_ascii_alnum(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// Characters that the dictionary route runs over: the common CJK ideographs, ASCII letters
// and digits, and a few symbols that occur inside dictionary words ("c#", "AT&T").
bool is_word_run_char(char32_t cp) {
    if (domain::unicode::is_segmenter_ideograph(cp)) {
        return true;
    }
    if (cp >= 0x80) {
        return false;
    }
    return is_ascii_alnum(cp) || cp == '+' || cp == '#' || cp == '&' || cp == '.' || cp == '_' ||
           cp == '%' || cp == '-';
}

class WordWriter {
  public:
    explicit WordWriter(std::string& out) : out_(out) {}
    void write(std::string_view word) {
        if (!first_) {
            out_ += ' ';
        }
        first_ = false;
        out_ += word;
    }

  private:
    std::string& out_;
    bool first_ = true;
};

// Scratch kept by a thread between calls up to this many characters in one run; a larger
// run's buffers go back when its call ends.
constexpr std::size_t kKeptRunChars = 1u << 16;

// Scratch space of a thread's calls, reused across the runs of a text and across calls.
struct Run {
    std::vector<char32_t> chars;
    std::vector<std::size_t> offsets;  // byte offset of each character, plus the end
    std::vector<double> weight;        // best log probability of the rest from each position
    std::vector<std::uint32_t> last;   // last character of the best first word from there
};

// The route of greatest total log probability through the words of the dictionary; single
// ASCII letters and digits left over by the route are glued back into one word.
void cut_run(std::string_view text, Run& run, WordWriter& writer) {
    const PrefixDictionary& dict = dictionary();
    const std::size_t n = run.chars.size();
    run.weight.assign(n + 1, 0.0);
    run.last.assign(n, 0);

    for (std::size_t i = n; i-- > 0;) {
        bool found = false;
        double best = 0.0;
        std::uint32_t best_last = static_cast<std::uint32_t>(i);
        PrefixDictionary::Node node = PrefixDictionary::kRoot;
        for (std::size_t j = i; j < n; ++j) {
            node = dict.child(node, run.chars[j]);
            if (node == PrefixDictionary::kNone) {
                break;
            }
            if (!dict.is_word(node)) {
                continue;
            }
            // Ties go to the longer word.
            const double w = dict.log_probability(node) + run.weight[j + 1];
            if (!found || w >= best) {
                found = true;
                best = w;
                best_last = static_cast<std::uint32_t>(j);
            }
        }
        if (!found) {
            best = dict.unknown_log_probability() + run.weight[i + 1];
        }
        run.weight[i] = best;
        run.last[i] = best_last;
    }

    auto word = [&](std::size_t from, std::size_t to) {
        return text.substr(run.offsets[from], run.offsets[to] - run.offsets[from]);
    };
    std::size_t glued = n;  // start of the pending ASCII word, n when none
    for (std::size_t i = 0; i < n;) {
        const std::size_t next = run.last[i] + 1;
        if (next == i + 1 && is_ascii_alnum(run.chars[i])) {
            if (glued == n) {
                glued = i;
            }
        } else {
            if (glued != n) {
                writer.write(word(glued, i));
                glued = n;
            }
            writer.write(word(i, next));
        }
        i = next;
    }
    if (glued != n) {
        writer.write(word(glued, n));
    }
}

}  // namespace

std::string cut_chinese_words(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    WordWriter writer(out);
    thread_local Run run;

    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t cp = domain::utf8::decode(text, pos);
        if (!is_word_run_char(cp)) {
            // Outside the runs every character is a word of its own; only CR LF stays whole.
            if (cp == '\r' && pos < text.size() && text[pos] == '\n') {
                ++pos;
            }
            writer.write(text.substr(start, pos - start));
            continue;
        }
        run.chars.clear();
        run.offsets.clear();
        run.chars.push_back(cp);
        run.offsets.push_back(start);
        std::size_t end = pos;
        while (end < text.size()) {
            std::size_t probe = end;
            const char32_t next = domain::utf8::decode(text, probe);
            if (!is_word_run_char(next)) {
                break;
            }
            run.chars.push_back(next);
            run.offsets.push_back(end);
            end = probe;
        }
        run.offsets.push_back(end);
        cut_run(text, run, writer);
        pos = end;
    }
    if (run.chars.capacity() > kKeptRunChars) {
        run = Run{};
    }
    return out;
}

}  // namespace lorvane::storage::segment
