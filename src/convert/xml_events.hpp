#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

// XML read as a stream of events through libxml2's pull reader, locked down for files
// from outside: no network, no DTD loading, no entity substitution. Text arrives as the
// reader decodes it (character and predefined references resolved); whitespace-only text
// is text too.
namespace lorvane::convert {

enum class XmlEvent { Start, End, Empty, Text };

class XmlParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Calls `visit(event, value)` for every element and text event of `xml` in document
// order: for Start, End and Empty the qualified name as written, for Text the text (an
// entity reference the reader leaves unresolved comes back in its written form). CDATA,
// comments, declarations and processing instructions are not reported. Throws
// XmlParseError with the parser's message.
// During a Start or Empty event, `attribute` gives the element's attribute of that
// qualified name, decoded.
class XmlElement {
  public:
    virtual std::optional<std::string> attribute(const char* qualified_name) const = 0;

  protected:
    ~XmlElement() = default;
};

class XmlVisitor {
  public:
    virtual ~XmlVisitor() = default;
    virtual void on(XmlEvent event, std::string_view value, const XmlElement& element) = 0;
};
void read_xml_events(std::string_view xml, XmlVisitor& visitor);

// `visit` takes (event, value) or (event, value, element).
template <class F>
void for_each_xml_event(std::string_view xml, F&& visit) {
    struct Adapter final : XmlVisitor {
        F& f;
        explicit Adapter(F& fn) : f(fn) {}
        void on(XmlEvent event, std::string_view value, const XmlElement& element) override {
            if constexpr (std::is_invocable_v<F&, XmlEvent, std::string_view, const XmlElement&>) {
                f(event, value, element);
            } else {
                f(event, value);
            }
        }
    } adapter(visit);
    read_xml_events(xml, adapter);
}

}  // namespace lorvane::convert
