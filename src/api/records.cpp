/*
 * Reads request bodies into records and writes reply records as JSON. A body passes checks on its
 * media type and leading bytes, is parsed by nlohmann's event parser into a tree of Nodes, and is
 * then read into the record through a table of Fields. The tree keeps member order and duplicates,
 * so the readers can report the first failure in reading order and repeated fields. A failure
 * while reading travels as a ReadFailure to read_body, which makes it a 400 or 422 with the path
 * of the value. Writing goes through JsonWriter, where the order of calls fixes the order of keys.
 */
#include "api/records.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/json_writer.hpp"

namespace lorvane::api {

namespace {

// ---- the parsed body: every member kept, in order, duplicates included ----

struct Node {
    // Selects which member below holds the value; the others keep their defaults. The parser
    // reports a number without a minus sign as Unsigned and one with it as Integer, so both kinds
    // have to be handled wherever a whole number is read.
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    std::string text;  // a string's value, or a float's literal
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
};

// Deeper bodies are refused: the tree and its readers recurse.
constexpr std::size_t kMaxDepth = 128;

// Builds the tree from parser events. A callback that returns false stops the parse and makes
// sax_parse return false, with the reason, if there is one, in `error`.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    Node root;
    std::string error;

    bool null() override { return value(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Boolean;
        n.boolean = v;
        return value(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Kind::Integer;
        n.integer = v;
        return value(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::Unsigned;
        n.unsigned_integer = v;
        return value(std::move(n));
    }
    // Keeps the literal so that an error message can quote the number as the client wrote it, 1.50
    // and not 1.5. Whole numbers too large for 64 bits arrive here as well, and so count as
    // floating point.
    bool number_float(number_float_t, const string_t& literal) override {
        Node n;
        n.kind = Node::Kind::Float;
        n.text = literal;
        return value(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return value(std::move(n));
    }
    // JSON text has no binary values; the override is there because the base class declares it
    // pure virtual.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Object;
        return open(std::move(n));
    }
    bool key(string_t& k) override {
        // One slot is enough: the value, or the start of a container, follows its key directly and
        // place() takes the key before a nested one can arrive.
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        // The object already sits in its parent, so just the pointer to it is dropped.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Array;
        return open(std::move(n));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag.
        if (std::size_t end = error.find("] "); error.starts_with("[json.") && end != error.npos) {
            error = error.substr(end + 2);
        }
        return false;
    }

  private:
    // Moves the node to its final position and returns its address there, which open() needs for
    // the stack. With nothing open, the node is the body's top value and becomes the root.
    Node* place(Node node) {
        if (stack_.empty()) {
            root = std::move(node);
            return &root;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Node::Kind::Array) {
            parent.items.push_back(std::move(node));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key_), std::move(node));
        return &parent.members.back().second;
    }
    bool value(Node node) {
        place(std::move(node));
        return true;
    }
    bool open(Node node) {
        // Counts the containers already open, so 128 nested arrays are accepted and the 129th
        // stops the parse. Plain values add no depth.
        if (stack_.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        stack_.push_back(place(std::move(node)));
        return true;
    }

    // The open containers, innermost last, as pointers into the tree. They stay valid because a
    // vector grows only while its owner is the innermost open container, when no pointer to one of
    // its elements is on the stack.
    std::vector<Node*> stack_;
    std::string pending_key_;
};

// ---- reading a record from the tree ----

struct Path {
    std::vector<std::string> segments;  // "name" or "[i]"

    // The segments "messages", "[0]", "role" give "messages[0].role": a dot goes before a name,
    // none before an index. A segment must not be empty, since its first character is read.
    std::string text() const {
        std::string out;
        for (const std::string& s : segments) {
            if (!out.empty() && s.front() != '[') {
                out += '.';
            }
            out += s;
        }
        return out;
    }
};

// Ends reading: `syntax` failures are answered 400, the others 422.
struct ReadFailure {
    std::string path;
    std::string message;
    bool syntax = false;
};

[[noreturn]] void fail(const Path& path, std::string message, bool syntax = false) {
    // The path becomes text at the throw, while its segments still lead to the failing value. The
    // exception skips the pop_back calls of the readers above, which does not matter because
    // reading ends here.
    throw ReadFailure{path.text(), std::move(message), syntax};
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Boolean:
            return fmt::format("boolean `{}`", node.boolean);
        case Node::Kind::Integer:
            return fmt::format("integer `{}`", node.integer);
        case Node::Kind::Unsigned:
            return fmt::format("integer `{}`", node.unsigned_integer);
        case Node::Kind::Float:
            return fmt::format("floating point `{}`", node.text);
        case Node::Kind::String:
            // Dumped as JSON so that quotes and control characters in the client's text appear
            // escaped. The replace handler keeps dump from throwing on invalid UTF-8.
            return fmt::format("string {}",
                               nlohmann::json(node.text).dump(
                                   -1, ' ', false, nlohmann::json::error_handler_t::replace));
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

[[noreturn]] void wrong_type(const Path& path, const Node& node, std::string_view expected) {
    fail(path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// The scalar readers convert nothing between types: the number 1 is neither "1" nor true. Null
// gets here too when the field does not treat it as absent, and fails with "invalid type: null,
// expected a string".
std::string read_string(const Node& node, const Path& path) {
    if (node.kind != Node::Kind::String) {
        wrong_type(path, node, "a string");
    }
    return node.text;
}

bool read_bool(const Node& node, const Path& path) {
    if (node.kind != Node::Kind::Boolean) {
        wrong_type(path, node, "a boolean");
    }
    return node.boolean;
}

std::uint64_t read_u64(const Node& node, const Path& path) {
    if (node.kind == Node::Kind::Unsigned) {
        return node.unsigned_integer;
    }
    // Of the literals with a minus sign only -0 passes, as 0. For -5 the type is right but the
    // value is not, hence "invalid value" in place of "invalid type".
    if (node.kind == Node::Kind::Integer) {
        if (node.integer >= 0) {
            return static_cast<std::uint64_t>(node.integer);
        }
        fail(path, fmt::format("invalid value: integer `{}`, expected u64", node.integer));
    }
    // A whole float such as 3.0 ends here too, because its kind is Float.
    wrong_type(path, node, "u64");
}

// One field of a record: how to read its value and what null and absence mean.
struct Field {
    // A view, so the name must outlive the Field; the tables below pass string literals.
    std::string_view name;
    // Applies to objects only; for positional arrays min_items decides what may be left off.
    bool required = false;
    // When set, null leaves the output as it was. When not set, null is handed to `read`, so
    // "stream": null is refused although leaving "stream" out is allowed.
    bool null_is_absent = false;
    std::function<void(const Node&, Path&)> read;
};

void read_field(const Field& field, const Node& value, Path& path) {
    if (value.kind == Node::Kind::Null && field.null_is_absent) {
        return;
    }
    field.read(value, path);
}

// Reads an object (members in order) or a positional array of at least `min_items`.
void read_struct(const Node& node, Path& path, std::string_view record, std::vector<Field> fields,
                 std::size_t min_items) {
    // The members drive the loop, not the table, so failures come in the client's order.
    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [name, value] : node.members) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != name) {
                ++i;
            }
            if (i == fields.size()) {
                // Unknown members are passed over without a look at their value, so extra keys,
                // even repeated ones, do not fail.
                continue;
            }
            if (seen[i]) {
                // The name is not on the path yet, so the failure is reported against the record:
                // a second "role" in the first message gives "messages[0]: duplicate field
                // `role`".
                fail(path, fmt::format("duplicate field `{}`", name));
            }
            // Set before the value is read and for null as well, so "title": null given twice is a
            // duplicate and a required field that is null is not called missing.
            seen[i] = true;
            path.segments.emplace_back(name);
            read_field(fields[i], value, path);
            path.segments.pop_back();
        }
        // Runs after the members, so a wrong value that is present is reported before a field that
        // is absent. Among absent fields the first in the table is named: {} as a message reports
        // `role`.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i]) {
                fail(path, fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return;
    }
    // Positions stand for the fields in table order, so ["user", "hi"] is a complete message.
    // Reordering a table therefore changes which arrays are accepted.
    if (node.kind == Node::Kind::Array) {
        // The elements come before what their number says, so the first failure in
        // reading order is the one reported.
        const std::size_t count = node.items.size();
        for (std::size_t i = 0; i < std::min(count, fields.size()); ++i) {
            path.segments.push_back(fmt::format("[{}]", i));
            read_field(fields[i], node.items[i], path);
            path.segments.pop_back();
        }
        // Too many elements count as a syntax failure and get 400, too few get 422. For a message,
        // three elements give "invalid length 3, expected fewer elements in array" and one gives
        // "invalid length 1, expected struct ChatMessageDto with 2 elements".
        if (count > fields.size()) {
            fail(path, fmt::format("invalid length {}, expected fewer elements in array", count),
                 true);
        }
        if (count < min_items) {
            fail(path, fmt::format("invalid length {}, expected {} with {} element{}", count,
                                   record, fields.size(), fields.size() == 1 ? "" : "s"));
        }
        return;
    }
    wrong_type(path, node, record);
}

// The lambda holds a reference to `out`, so the Field must not outlive the record being filled.
// The read_record functions build their tables as temporaries that end with the call.
Field string_field(std::string_view name, std::string& out) {
    return {name, true, false, [&out](const Node& n, Path& p) { out = read_string(n, p); }};
}

// Null and absence both leave the optional as it was, which is empty for a new record.
Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
    return {name, false, true, [&out](const Node& n, Path& p) { out = read_string(n, p); }};
}

Field optional_bool_field(std::string_view name, std::optional<bool>& out) {
    return {name, false, true, [&out](const Node& n, Path& p) { out = read_bool(n, p); }};
}

void read_record(const Node& node, Path& path, LoginRequest& out) {
    read_struct(node, path, "struct LoginRequest", {string_field("password", out.password)}, 1);
}

void read_record(const Node& node, Path& path, CreateSessionRequest& out) {
    read_struct(node, path, "struct CreateSessionRequest",
                {optional_string_field("title", out.title),
                 optional_string_field("collection", out.collection)},
                2);
}

void read_record(const Node& node, Path& path, ChatMessageDto& out) {
    read_struct(node, path, "struct ChatMessageDto",
                {string_field("role", out.role), string_field("content", out.content)}, 2);
}

// Each option may be left out of an object, but the array form needs all five positions, with null
// standing for an option not given.
void read_record(const Node& node, Path& path, RagOptions& out) {
    read_struct(
        node, path, "struct RagOptions",
        {optional_string_field("collection", out.collection),
         {"final_k", false, true, [&out](const Node& n, Path& p) { out.final_k = read_u64(n, p); }},
         optional_bool_field("prefer_opinion", out.prefer_opinion),
         optional_bool_field("time_decay", out.time_decay),
         optional_string_field("session_id", out.session_id)},
        5);
}

// As an array, the first two positions are enough: [null, []] has no model and an empty message
// list, while "stream" and "rag_options" may be left off the end. An empty "rag_options" object
// still creates the options with nothing set in them, whereas null or absence leaves the optional
// empty.
void read_record(const Node& node, Path& path, ChatCompletionsRequest& out) {
    read_struct(
        node, path, "struct ChatCompletionsRequest",
        {optional_string_field("model", out.model),
         {"messages", true, false,
          [&out](const Node& n, Path& p) {
              if (n.kind != Node::Kind::Array) {
                  wrong_type(p, n, "a sequence");
              }
              out.messages.clear();
              for (std::size_t i = 0; i < n.items.size(); ++i) {
                  p.segments.push_back(fmt::format("[{}]", i));
                  // The element is added first and filled in place. Its reference is used only
                  // within this pass, so the vector may move its elements on the next one.
                  read_record(n.items[i], p, out.messages.emplace_back());
                  p.segments.pop_back();
              }
          }},
         {"stream", false, false, [&out](const Node& n, Path& p) { out.stream = read_bool(n, p); }},
         {"rag_options", false, true,
          [&out](const Node& n, Path& p) { read_record(n, p, out.rag_options.emplace()); }}},
        2);
}

// application/json, application/*+json, parameters allowed.
bool is_json_media_type(std::string_view content_type) {
    // Without a ';' find returns npos and substr takes the whole text.
    std::string_view essence = content_type.substr(0, content_type.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!essence.empty() && blank(essence.front())) {
        essence.remove_prefix(1);
    }
    while (!essence.empty() && blank(essence.back())) {
        essence.remove_suffix(1);
    }
    std::string lower;
    for (char c : essence) {
        // Lowers ASCII letters by hand, so the result does not depend on the locale.
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::size_t slash = lower.find('/');
    if (slash == std::string::npos || lower.substr(0, slash) != "application") {
        return false;
    }
    const std::string subtype = lower.substr(slash + 1);
    // "Application/Problem+JSON; charset=utf-8" comes down to the subtype "problem+json" and is
    // accepted. The size test refuses a bare "+json" with nothing before it.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// Yields either a fully read record or a rejection, never a half-filled record. The checks go from
// the outside in: 415 for the media type, 400 for text that does not parse, 422 for JSON of the
// wrong shape.
template <class Record>
BodyResult<Record> read_body(std::string_view content_type, std::string_view body) {
    if (!is_json_media_type(content_type)) {
        return BodyRejection{415, "Expected request with `Content-Type: application/json`"};
    }
    // The parser ends its input at a NUL byte and skips a leading byte-order mark; neither
    // is JSON whitespace, and a NUL cannot stand inside a string either.
    if (const std::size_t nul = body.find('\0'); nul != std::string_view::npos) {
        return BodyRejection{400, fmt::format("Failed to parse the request body as JSON: NUL "
                                              "byte at offset {}",
                                              nul)};
    }
    if (body.starts_with("\xef\xbb\xbf")) {
        return BodyRejection{400,
                             "Failed to parse the request body as JSON: byte-order mark before "
                             "the value"};
    }
    TreeBuilder tree;
    // The parser is strict by default, so an empty body and text after the value both fail here.
    // When parsing stops without a reason in the tree, the general "syntax error" is used.
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &tree)) {
        return BodyRejection{400,
                             "Failed to parse the request body as JSON: " +
                                 (tree.error.empty() ? std::string("syntax error") : tree.error)};
    }
    Record record;
    Path path;
    try {
        read_record(tree.root, path, record);
    } catch (const ReadFailure& failure) {
        // A failure on the body itself has no path and gets no prefix. For
        // {"messages":[{"role":5}]} the text ends in "messages[0].role: invalid type: integer `5`,
        // expected a string".
        std::string where = failure.path.empty() ? std::string() : failure.path + ": ";
        if (failure.syntax) {
            return BodyRejection{
                400, "Failed to parse the request body as JSON: " + where + failure.message};
        }
        return BodyRejection{422, "Failed to deserialize the JSON body into the target type: " +
                                      where + failure.message};
    }
    return record;
}

// ---- writing ----

void write(JsonWriter& w, const SessionDto& s) {
    w.begin_object();
    w.key("session_id").string(s.session_id);
    w.key("title").string_or_null(s.title);
    w.key("collection_id").string(s.collection_id);
    w.key("created_at").string(s.created_at);
    w.key("updated_at").string(s.updated_at);
    w.key("message_count").integer(s.message_count);
    w.end_object();
}

void write(JsonWriter& w, const MessageDto& m) {
    w.begin_object();
    w.key("message_id").string(m.message_id);
    w.key("role").string(m.role);
    w.key("content").string(m.content);
    w.key("retrieval_status").string_or_null(m.retrieval_status);
    w.key("created_at").string(m.created_at);
    w.end_object();
}

void write(JsonWriter& w, const CitedSource& s) {
    w.begin_object();
    w.key("source_id").string(s.source_id);
    // This key is written even without a number, as null, while the source's other optional values
    // are left out together with their keys.
    w.key("citation_number");
    if (s.citation_number) {
        w.unsigned_integer(*s.citation_number);
    } else {
        w.null();
    }
    w.key("chunk_id").string(s.chunk_id);
    w.key("doc_id").string(s.doc_id);
    w.key("source_title").string(s.source_title);
    w.key("source_path").string(s.source_path);
    if (s.source_uri) {
        w.key("source_uri").string(*s.source_uri);
    }
    w.key("source_type").string(s.source_type);
    w.key("knowledge_stage").string(s.knowledge_stage);
    w.key("importance").integer(s.importance);
    w.key("tags").string_array(s.tags);
    if (s.heading_path) {
        w.key("heading_path").string(*s.heading_path);
    }
    w.key("source_time").string(s.source_time);
    w.key("create_time").string(s.create_time);
    // The optional scores are written at 32-bit width and final_score at 64-bit. A score that is
    // set but not finite keeps its key, with null as the value.
    if (s.similarity) {
        w.key("similarity").float32(*s.similarity);
    }
    if (s.vector_distance) {
        w.key("vector_distance").float32(*s.vector_distance);
    }
    if (s.bm25_score) {
        w.key("bm25_score").float32(*s.bm25_score);
    }
    w.key("final_score").float64(s.final_score);
    w.key("chunk_text").string(s.chunk_text);
    w.end_object();
}

void write(JsonWriter& w, const RetrievalSummary& r) {
    w.begin_object();
    w.key("status").string(r.status);
    w.key("answer_kind").string(r.answer_kind);
    w.key("vector_count").unsigned_integer(r.vector_count);
    w.key("bm25_count").unsigned_integer(r.bm25_count);
    w.key("fused_count").unsigned_integer(r.fused_count);
    w.key("dropped_by_filter").unsigned_integer(r.dropped_by_filter);
    w.key("dropped_by_relevance").unsigned_integer(r.dropped_by_relevance);
    w.key("dropped_by_diversity").unsigned_integer(r.dropped_by_diversity);
    w.key("final_count").unsigned_integer(r.final_count);
    // Both texts appear only when set, while the counts above are written even when zero.
    if (r.degrade_reason) {
        w.key("degrade_reason").string(*r.degrade_reason);
    }
    if (r.error) {
        w.key("error").string(*r.error);
    }
    w.end_object();
}

}  // namespace

// The public readers differ only in the record type, which selects the read_record overload inside
// read_body.
BodyResult<LoginRequest> read_login_request(std::string_view content_type, std::string_view body) {
    return read_body<LoginRequest>(content_type, body);
}

BodyResult<CreateSessionRequest> read_create_session_request(std::string_view content_type,
                                                             std::string_view body) {
    return read_body<CreateSessionRequest>(content_type, body);
}

BodyResult<ChatCompletionsRequest> read_chat_completions_request(std::string_view content_type,
                                                                 std::string_view body) {
    return read_body<ChatCompletionsRequest>(content_type, body);
}

std::string to_json(const LoginResponse& record) {
    JsonWriter w;
    w.begin_object().key("ok").boolean(record.ok).key("token").string(record.token).end_object();
    return w.take();
}

std::string to_json(const SessionDto& record) {
    JsonWriter w;
    write(w, record);
    return w.take();
}

std::string to_json(const std::vector<SessionDto>& records) {
    JsonWriter w;
    w.begin_array();
    for (const SessionDto& s : records) {
        write(w, s);
    }
    w.end_array();
    return w.take();
}

std::string to_json(const SessionDetail& record) {
    JsonWriter w;
    // The key is left pending on purpose: the begin_object inside write() takes it as its own, so
    // the nested object follows the colon without a comma.
    w.begin_object().key("session");
    write(w, record.session);
    w.key("messages").begin_array();
    for (const MessageDto& m : record.messages) {
        write(w, m);
    }
    w.end_array().end_object();
    return w.take();
}

std::string to_json(const std::vector<CollectionDto>& records) {
    JsonWriter w;
    w.begin_array();
    for (const CollectionDto& c : records) {
        w.begin_object();
        w.key("id").string(c.id);
        w.key("label").string(c.label);
        w.key("stage_filter").string(c.stage_filter);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string to_json(const ChatCompletionResponse& record) {
    JsonWriter w;
    w.begin_object();
    w.key("id").string(record.id);
    w.key("object").string(record.object);
    w.key("created").integer(record.created);
    w.key("model").string(record.model);
    w.key("choices").begin_array();
    for (const ChatChoice& c : record.choices) {
        w.begin_object();
        w.key("index").unsigned_integer(c.index);
        w.key("message").begin_object();
        w.key("role").string(c.message.role);
        w.key("content").string(c.message.content);
        w.end_object();
        w.key("finish_reason").string(c.finish_reason);
        w.end_object();
    }
    w.end_array();
    w.key("retrieval");
    write(w, record.retrieval);
    w.key("sources").begin_array();
    for (const CitedSource& s : record.sources) {
        write(w, s);
    }
    w.end_array();
    w.key("invalid_citations").string_array(record.invalid_citations);
    w.key("uncited_sources").string_array(record.uncited_sources);
    // Without usage figures the key is left out, not written as null.
    if (record.usage) {
        w.key("usage").begin_object();
        w.key("prompt_tokens").unsigned_integer(record.usage->prompt_tokens);
        w.key("completion_tokens").unsigned_integer(record.usage->completion_tokens);
        w.key("total_tokens").unsigned_integer(record.usage->total_tokens);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

// Uses the same element writer as the chat reply, so a source has the same form in both. An empty
// list gives "[]".
std::string to_json(const std::vector<CitedSource>& records) {
    JsonWriter w;
    w.begin_array();
    for (const CitedSource& s : records) {
        write(w, s);
    }
    w.end_array();
    return w.take();
}

}  // namespace lorvane::api
