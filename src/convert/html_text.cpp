#include "convert/html_text.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "convert/text_shape.hpp"
#include "domain/utf8.hpp"

namespace lorvane::convert {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string lower_name(std::string_view name) {
    return domain::utf8::ascii_lower(name);
}

// In HTML content: elements that never hold children, and those whose end tag may be left
// out and that nest only inside another element the scan counts (a table, a list).
bool is_uncounted_element(std::string_view name) {
    static constexpr std::array<std::string_view, 29> kNames = {
        "area",  "base",    "br",       "col",     "embed", "hr",  "img",    "input",
        "link",  "meta",    "param",    "source",  "track", "wbr", "keygen", "basefont",
        "frame", "bgsound", "p",        "option",  "tr",    "td",  "th",     "thead",
        "tbody", "tfoot",   "colgroup", "caption", "html"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name == "head" ||
           name == "body";
}

// Elements the parser looks past when a list item or a definition closes the one before
// it; any other element in between keeps that one open.
bool is_passed_over(std::string_view name) {
    static constexpr std::array<std::string_view, 32> kNames = {
        "a",      "abbr",   "address", "b",   "bdi",  "bdo",  "big",   "cite",
        "code",   "data",   "dfn",     "div", "em",   "font", "i",     "kbd",
        "label",  "mark",   "nobr",    "q",   "s",    "samp", "small", "span",
        "strike", "strong", "sub",     "sup", "time", "tt",   "u",     "var"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// The open list item or definition that one starting now closes, as an index into `open`
// (ruby and option groups have no such rule: they nest where their parent is missing).
std::optional<std::size_t> closed_item(std::string_view name,
                                       const std::vector<std::string>& open) {
    const bool item = name == "li";
    if (!item && name != "dt" && name != "dd") {
        return std::nullopt;
    }
    for (std::size_t i = open.size(); i-- > 0;) {
        if (item ? open[i] == "li" : open[i] == "dt" || open[i] == "dd") {
            return i;
        }
        if (!is_passed_over(open[i])) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The parser's special elements, as far as the scan keeps them open.
bool is_special(std::string_view name) {
    static constexpr std::array<std::string_view, 49> kNames = {
        "address",  "applet",     "article",  "aside",  "blockquote", "button",    "center",
        "details",  "dialog",     "dir",      "div",    "dl",         "dd",        "dt",
        "fieldset", "figcaption", "figure",   "footer", "form",       "frameset",  "h1",
        "h2",       "h3",         "h4",       "h5",     "h6",         "header",    "hgroup",
        "iframe",   "li",         "listing",  "main",   "marquee",    "menu",      "nav",
        "noembed",  "noframes",   "noscript", "object", "ol",         "plaintext", "pre",
        "script",   "search",     "section",  "select", "style",      "summary",   "table"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name == "template" ||
           name == "textarea" || name == "title" || name == "ul" || name == "xmp";
}

// Elements an end tag of a special element does not close across.
bool is_scope_boundary(std::string_view name, std::string_view closing) {
    return name == "applet" || name == "table" || name == "marquee" || name == "object" ||
           name == "template" || (closing == "li" && (name == "ol" || name == "ul"));
}

// The open element that an end tag in HTML content closes, as an index into `open`, or
// none when the parser passes over that end tag: a special element closes only in scope,
// any other one not across a special element (across one, a formatting element's end tag
// rearranges the tree rather than closing it).
std::optional<std::size_t> closed_by_end_tag(std::string_view name,
                                             const std::vector<std::string>& open) {
    const bool special = is_special(name);
    for (std::size_t i = open.size(); i-- > 0;) {
        if (open[i] == name) {
            return i;
        }
        if (special ? is_scope_boundary(open[i], name) : is_special(open[i])) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

struct TagEnd {
    std::size_t close;  // the ">" that ends the tag, or the text's size
    bool self_closing;
};

// Reads a tag's attributes from just after its name as the parser's tokenizer does, so a
// ">" or "/>" inside a quoted value ends nothing, and "a=/>" ends in a value, not "/>".
TagEnd tag_end(std::string_view html, std::size_t pos) {
    enum class State {
        BeforeName,
        Name,
        AfterName,
        BeforeValue,
        Quoted,
        Unquoted,
        AfterQuoted,
        Slash
    };
    State state = State::AfterQuoted;  // right after a tag name, the same rules hold
    char quote = 0;
    for (; pos < html.size(); ++pos) {
        const char c = html[pos];
        switch (state) {
            case State::BeforeName:
            case State::AfterName:
            case State::AfterQuoted:
            case State::Slash:
                if (c == '>') {
                    return {pos, state == State::Slash};
                }
                if (c == '/') {
                    state = State::Slash;
                } else if (c == '=' && state == State::AfterName) {
                    state = State::BeforeValue;
                } else if (is_space(c)) {
                    state = state == State::AfterName ? State::AfterName : State::BeforeName;
                } else {
                    state = State::Name;
                }
                break;
            case State::Name:
                if (c == '>') {
                    return {pos, false};
                }
                if (c == '=') {
                    state = State::BeforeValue;
                } else if (c == '/') {
                    state = State::Slash;
                } else if (is_space(c)) {
                    state = State::AfterName;
                }
                break;
            case State::BeforeValue:
                if (c == '>') {
                    return {pos, false};
                }
                if (c == '"' || c == '\'') {
                    quote = c;
                    state = State::Quoted;
                } else if (!is_space(c)) {
                    state = State::Unquoted;
                }
                break;
            case State::Quoted:
                if (c == quote) {
                    state = State::AfterQuoted;
                }
                break;
            case State::Unquoted:
                if (c == '>') {
                    return {pos, false};
                }
                if (is_space(c)) {
                    state = State::BeforeName;
                }
                break;
        }
    }
    return {html.size(), false};
}

// Where the end tag of `name` starts, at or after `from`, ASCII case ignored.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
    for (std::size_t pos = html.find("</", from); pos != std::string_view::npos;
         pos = html.find("</", pos + 2)) {
        if (domain::utf8::ascii_lower(html.substr(pos + 2, name.size())) == name) {
            return pos;
        }
    }
    return html.size();
}

// Beside each table the scan counts, the tree holds its tbody, tr and td: the tree of a
// sound document that passed the scan is at most a few times deeper.
constexpr std::size_t kMaxTreeDepth = 4 * kMaxHtmlDepth + 8;

class Renderer {
  public:
    // The scan follows only the parser's main nesting rules, so the tree is bounded here as
    // well: recursing on would overflow the stack.
    void render(const GumboNode* node) {
        if (depth_ == kMaxTreeDepth) {
            too_deep_ = true;
            return;
        }
        ++depth_;
        render_node(node);
        --depth_;
    }

    bool too_deep() const { return too_deep_; }

    std::string finish() {
        end_block();
        std::string out;
        for (const std::string& line : lines_) {
            out += line;
            out += '\n';
        }
        return out;
    }

  private:
    void render_node(const GumboNode* node) {
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
            node->type == GUMBO_NODE_CDATA) {
            text(node->v.text.text);
            return;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT &&
            node->type != GUMBO_NODE_TEMPLATE) {
            return;
        }
        const GumboVector& children = node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children
                                                                        : node->v.element.children;
        if (node->type != GUMBO_NODE_ELEMENT) {
            render_children(children);
            return;
        }
        switch (node->v.element.tag) {
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_HEAD:
            case GUMBO_TAG_NOSCRIPT:
            case GUMBO_TAG_TEMPLATE:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_OBJECT:
                return;
            case GUMBO_TAG_BR:
                break_line();
                return;
            case GUMBO_TAG_HR:
                end_block();
                lines_.push_back("---");
                lines_.emplace_back();
                return;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6:
                end_block();
                prefix_ =
                    std::string(static_cast<std::size_t>(node->v.element.tag - GUMBO_TAG_H1 + 1),
                                '#') +
                    " ";
                render_children(children);
                end_block();
                return;
            case GUMBO_TAG_LI:
                end_line();
                prefix_ = "- ";
                render_children(children);
                end_line();
                return;
            case GUMBO_TAG_TR:
                end_line();
                render_children(children);
                end_line();
                return;
            case GUMBO_TAG_TD:
            case GUMBO_TAG_TH:
                if (!paragraph_.empty()) {
                    paragraph_ += " | ";
                }
                render_children(children);
                return;
            case GUMBO_TAG_PRE:
                end_block();
                preformatted_ = true;
                render_children(children);
                preformatted_ = false;
                end_block();
                return;
            case GUMBO_TAG_P:
            case GUMBO_TAG_DIV:
            case GUMBO_TAG_SECTION:
            case GUMBO_TAG_ARTICLE:
            case GUMBO_TAG_ASIDE:
            case GUMBO_TAG_BLOCKQUOTE:
            case GUMBO_TAG_HEADER:
            case GUMBO_TAG_FOOTER:
            case GUMBO_TAG_NAV:
            case GUMBO_TAG_MAIN:
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL:
            case GUMBO_TAG_DL:
            case GUMBO_TAG_DT:
            case GUMBO_TAG_DD:
            case GUMBO_TAG_TABLE:
            case GUMBO_TAG_FIGURE:
            case GUMBO_TAG_FIGCAPTION:
            case GUMBO_TAG_FORM:
            case GUMBO_TAG_FIELDSET:
            case GUMBO_TAG_ADDRESS:
                end_block();
                render_children(children);
                end_block();
                return;
            default:
                render_children(children);
                return;
        }
    }

    void render_children(const GumboVector& children) {
        for (unsigned i = 0; i < children.length; ++i) {
            render(static_cast<const GumboNode*>(children.data[i]));
        }
    }

    void text(std::string_view text) {
        if (preformatted_) {
            for (const char c : text) {
                if (c == '\n') {
                    lines_.push_back(std::move(paragraph_));
                    paragraph_.clear();
                } else {
                    paragraph_ += c;
                }
            }
            return;
        }
        for (const char c : text) {
            if (is_space(c)) {
                if (!paragraph_.empty() && paragraph_.back() != ' ') {
                    paragraph_ += ' ';
                }
            } else {
                paragraph_ += c;
            }
        }
    }

    // Wraps the pending text into lines of at most kHtmlLineWidth characters.
    void end_line() {
        if (preformatted_) {
            if (!paragraph_.empty()) {
                lines_.push_back(std::move(paragraph_));
            }
            paragraph_.clear();
            return;
        }
        std::string_view rest = domain::utf8::trim(paragraph_);
        if (!rest.empty()) {
            std::string line = prefix_;
            std::size_t width = domain::utf8::length(line);
            while (!rest.empty()) {
                const std::size_t space = rest.find(' ');
                std::string_view word = rest.substr(0, space);
                rest =
                    space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
                std::size_t length = domain::utf8::length(word);
                if (width > 0 && width + 1 + length > kHtmlLineWidth) {
                    lines_.push_back(std::move(line));
                    line.clear();
                    width = 0;
                }
                while (length > kHtmlLineWidth) {  // a word wider than a line is cut
                    const std::string_view piece =
                        domain::utf8::prefix(word, kHtmlLineWidth - width);
                    line += piece;
                    lines_.push_back(std::move(line));
                    line.clear();
                    width = 0;
                    word.remove_prefix(piece.size());
                    length = domain::utf8::length(word);
                }
                if (width > 0 && !line.ends_with(' ')) {
                    line += ' ';
                    ++width;
                }
                line += word;
                width += length;
            }
            lines_.push_back(std::move(line));
        }
        paragraph_.clear();
        prefix_.clear();
    }

    void break_line() {
        const std::string prefix = prefix_;
        end_line();
        if (!prefix.empty()) {
            prefix_ = std::string(domain::utf8::length(prefix), ' ');
        }
    }

    void end_block() {
        end_line();
        if (!lines_.empty() && !lines_.back().empty()) {
            lines_.emplace_back();
        }
    }

    std::vector<std::string> lines_;
    std::string paragraph_;
    std::string prefix_;
    bool preformatted_ = false;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

}  // namespace

std::size_t html_nesting_depth(std::string_view html) {
    // The open elements, as the parser would keep them: an end tag closes up to the
    // latest element of its name and is ignored when none is open, so stray end tags
    // cannot hide nesting. A self-closing tag opens an element too, except inside SVG or
    // MathML, where it means what it says and where the parser closes nothing by itself.
    std::vector<std::string> open;
    std::unordered_map<std::string, std::size_t> open_by_name;
    std::size_t foreign = 0;
    std::size_t deepest = 0;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            // As the parser ends a comment: "-->" (also in "<!-->" and "<!--->") or "--!>".
            const std::size_t dashes = std::min(html.find("-->", pos + 2), html.size());
            const std::size_t bang = std::min(html.find("--!>", pos + 4), html.size());
            pos = std::min(dashes == html.size() ? dashes : dashes + 3,
                           bang == html.size() ? bang : bang + 4);
            continue;
        }
        const bool closing = pos + 1 < html.size() && html[pos + 1] == '/';
        std::size_t start = pos + (closing ? 2 : 1);
        if (start == html.size() || !std::isalpha(static_cast<unsigned char>(html[start]))) {
            ++pos;
            continue;
        }
        // A tag name runs to white space, "/" or ">", whatever else it holds.
        std::size_t end = start;
        while (end < html.size() && !is_space(html[end]) && html[end] != '/' && html[end] != '>') {
            ++end;
        }
        std::string name = lower_name(html.substr(start, end - start));
        const auto [close, self_closing] = tag_end(html, end);
        pos = close == html.size() ? close : close + 1;
        if (foreign == 0 && is_uncounted_element(name)) {
            continue;
        }
        if (closing) {
            auto found = open_by_name.find(name);
            if (found == open_by_name.end() || found->second == 0) {
                continue;
            }
            if (foreign == 0) {
                const auto closed = closed_by_end_tag(name, open);
                if (!closed) {
                    continue;
                }
                if (name == "form") {
                    // Only the form leaves the open elements; what it holds stays open.
                    --open_by_name[name];
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(*closed));
                    continue;
                }
            }
            while (!open.empty()) {
                const std::string top = std::move(open.back());
                open.pop_back();
                --open_by_name[top];
                if (top == "svg" || top == "math") {
                    --foreign;
                }
                if (top == name) {
                    break;
                }
            }
            continue;
        }
        if (self_closing && foreign > 0) {
            continue;
        }
        if (const auto closed = foreign == 0 ? closed_item(name, open) : std::nullopt) {
            while (open.size() > *closed) {
                --open_by_name[open.back()];
                open.pop_back();
            }
        }
        const bool raw_text = foreign == 0 && (name == "script" || name == "style" ||
                                               name == "textarea" || name == "title");
        if (name == "svg" || name == "math") {
            ++foreign;
        }
        ++open_by_name[name];
        open.push_back(std::move(name));
        deepest = std::max(deepest, open.size());
        if (deepest > kMaxHtmlDepth) {
            return deepest;
        }
        if (raw_text) {
            // Raw text: what looks like tags inside is text up to the end tag.
            pos = find_end_tag(html, pos, open.back());
        }
    }
    return deepest;
}

std::string html_to_text(std::string_view html) {
    if (html_nesting_depth(html) > kMaxHtmlDepth) {
        return {};
    }
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;  // each error record copies the open-element stack
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (output == nullptr) {
        return {};
    }
    Renderer renderer;
    renderer.render(output->document);
    gumbo_destroy_output(&options, output);
    if (renderer.too_deep()) {
        return {};
    }
    return collapse_blank_lines(renderer.finish());
}

}  // namespace lorvane::convert
