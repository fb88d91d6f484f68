/*
 * Drives libxml2's pull reader over a document in memory and turns its nodes into calls on a
 * visitor. One element object, wrapping the same reader, is passed with each event, so its
 * attribute lookups work on the node the reader stands on at that moment. Parser errors are
 * collected on the side through a callback and raised once reading stops, by which time the
 * visitor has already received the events that came before.
 */
#include "convert/xml_events.hpp"

#include <libxml/xmlreader.h>

#include <climits>
#include <string>

namespace lorvane::convert {

namespace {

struct ReaderErrors {
    std::string first;
};

// Warnings are passed over and later errors ignored, as one fault in the markup often sets off a
// string of others.
void keep_first_error(void* context, const xmlError* error) {
    auto* errors = static_cast<ReaderErrors*>(context);
    if (errors->first.empty() && error != nullptr && error->level >= XML_ERR_ERROR &&
        error->message != nullptr) {
        std::string message = error->message;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        // The fallback keeps `first` from staying empty after an error, since read_xml_events
        // takes a non-empty `first` as the sign of failure.
        errors->first = message.empty() ? "XML error" : message;
    }
}

std::string_view view(const xmlChar* text) {
    return text == nullptr ? std::string_view{}
                           : std::string_view(reinterpret_cast<const char*>(text));
}

class ReaderElement final : public XmlElement {
  public:
    explicit ReaderElement(xmlTextReaderPtr reader) : reader_(reader) {}
    std::optional<std::string> attribute(const char* qualified_name) const override {
        // Moving onto the attribute reads its value in place, without the copy that
        // xmlTextReaderGetAttribute hands over.
        if (xmlTextReaderMoveToAttribute(reader_,
                                         reinterpret_cast<const xmlChar*>(qualified_name)) != 1) {
            return std::nullopt;
        }
        std::string text(view(xmlTextReaderConstValue(reader_)));
        // Puts the reader back on the element, so a visitor can ask for several attributes in
        // turn. The value was copied beforehand because it belongs to the reader.
        xmlTextReaderMoveToElement(reader_);
        return text;
    }

  private:
    xmlTextReaderPtr reader_;
};

}  // namespace

void read_xml_events(std::string_view xml, XmlVisitor& visitor) {
    // The reader takes its length as an int, so this has to come before the cast below.
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
        throw XmlParseError("document too large");
    }
    ReaderErrors errors;
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                                 nullptr, XML_PARSE_NONET);
    if (reader == nullptr) {
        throw XmlParseError("could not start the XML reader");
    }
    // Frees the reader on every way out, including an exception thrown by the visitor.
    struct Free {
        xmlTextReaderPtr reader;
        ~Free() { xmlFreeTextReader(reader); }
    } free_reader{reader};
    xmlTextReaderSetStructuredErrorHandler(
        reader, [](void* context, xmlErrorPtr error) { keep_first_error(context, error); },
        &errors);

    const ReaderElement element(reader);
    // The qualified name as written, built from the prefix and the local name: cheaper
    // than the reader's own, which looks the pair up in its dictionary every time.
    std::string name;
    // A prefixed name is a view into the shared `name` buffer and lasts only until the next call;
    // a visitor that wants to keep it must copy it.
    const auto qualified_name = [&]() -> std::string_view {
        const std::string_view prefix = view(xmlTextReaderConstPrefix(reader));
        const std::string_view local = view(xmlTextReaderConstLocalName(reader));
        if (prefix.empty()) {
            return local;
        }
        name.assign(prefix);
        name += ':';
        name.append(local);
        return name;
    };
    int status = 0;
    while ((status = xmlTextReaderRead(reader)) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT:
                // "<a/>" gives a single Empty and no End, while "<a></a>" gives Start and then
                // End, so a visitor tracking depth must not count Empty.
                visitor.on(
                    xmlTextReaderIsEmptyElement(reader) == 1 ? XmlEvent::Empty : XmlEvent::Start,
                    qualified_name(), element);
                break;
            case XML_READER_TYPE_END_ELEMENT:
                visitor.on(XmlEvent::End, qualified_name(), element);
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
                visitor.on(XmlEvent::Text, view(xmlTextReaderConstValue(reader)), element);
                break;
            case XML_READER_TYPE_ENTITY_REFERENCE: {
                std::string written = "&";
                written.append(view(xmlTextReaderConstName(reader)));
                written += ';';
                visitor.on(XmlEvent::Text, written, element);
                break;
            }
            default:
                break;
        }
    }
    // A status of 0 is the normal end of the document. An error recorded along the way still fails
    // the read, even if the reader got to the end.
    if (status != 0 || !errors.first.empty()) {
        throw XmlParseError(errors.first.empty() ? "XML error" : errors.first);
    }
}

}  // namespace lorvane::convert
