/*
 * Parses the XML with a small recursive reader into an Element tree, then turns each attribute
 * child of the record element into libbluetooth data and adds it to a new record. The reader
 * accepts only elements, double-quoted attributes and the five predefined entities, and it rejects
 * text content, comments and CDATA. data_element maps each element name to one SDP data type,
 * recursing into sequences. Any failure frees what was built and gives null.
 */
#include "tests/support/sdp_xml_record.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace {

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Element> children;
};

class Reader {
public:
    // Keeps a reference, so the text must outlive the reader.
    explicit Reader(const std::string& text) : text_(text) {}

    // The document's one root element, after the declaration.
    bool document(Element* root)
    {
        skip_space();
        // The declaration is skipped without its contents being checked.
        if (text_.compare(at_, 5, "<?xml") == 0) {
            size_t end = text_.find("?>", at_);
            if (end == std::string::npos)
                return false;
            at_ = end + 2;
        }
        skip_space();
        if (!element(root))
            return false;
        skip_space();
        // Anything after the root element rejects the document.
        return at_ == text_.size();
    }

private:
    void skip_space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
            at_++;
    }

    std::string name()
    {
        size_t start = at_;
        // Names are letters, digits and underscores only; a hyphen, colon or dot ends the name.
        while (at_ < text_.size() && (isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
            at_++;
        return text_.substr(start, at_ - start);
    }

    // A '<' or a '&' that does not open one of the five entities fails; numeric references such as
    // &#65; are refused. For example, "a&amp;b" gives "a&b".
    static bool unescape(const std::string& raw, std::string* value)
    {
        static const std::map<std::string, char> entities{
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (size_t i = 0; i < raw.size(); i++) {
            if (raw[i] == '<')
                return false;
            if (raw[i] != '&') {
                *value += raw[i];
                continue;
            }
            size_t end = raw.find(';', i);
            if (end == std::string::npos)
                return false;
            auto found = entities.find(raw.substr(i + 1, end - i - 1));
            if (found == entities.end())
                return false;
            *value += found->second;
            // Moves to the ';', and the loop's increment steps past it.
            i = end;
        }
        return true;
    }

    bool element(Element* out)
    {
        if (at_ >= text_.size() || text_[at_] != '<')
            return false;
        at_++;
        out->name = name();
        if (out->name.empty())
            return false;
        for (;;) {
            skip_space();
            if (text_.compare(at_, 2, "/>") == 0) {
                at_ += 2;
                return true;
            }
            if (at_ < text_.size() && text_[at_] == '>') {
                at_++;
                break;
            }
            std::string key = name();
            // Only key="value" is accepted, with no space around '=' and no single quotes.
            if (key.empty() || text_.compare(at_, 2, "=\"") != 0)
                return false;
            at_ += 2;
            size_t end = text_.find('"', at_);
            std::string value;
            // The value ends at the first double quote, and a repeated key fails the element.
            if (end == std::string::npos || !unescape(text_.substr(at_, end - at_), &value) ||
                out->attributes.count(key))
                return false;
            out->attributes[key] = value;
            at_ = end + 1;
        }
        for (;;) {
            skip_space();
            // Anything between tags other than whitespace, a closing tag or a child's '<' makes
            // the child parse fail, so text content is rejected.
            if (text_.compare(at_, 2, "</") == 0) {
                at_ += 2;
                if (name() != out->name)
                    return false;
                skip_space();
                if (at_ >= text_.size() || text_[at_] != '>')
                    return false;
                at_++;
                return true;
            }
            // Each child recurses, so nesting depth is limited only by the stack.
            out->children.emplace_back();
            if (!element(&out->children.back()))
                return false;
        }
    }

    const std::string& text_;
    size_t at_ = 0;
};

// Base 0 takes decimal, 0x hex and leading-0 octal; "0x10" gives 16. A trailing character fails,
// and so does a value above limit, which includes a negative string wrapped by strtoul.
bool number(const std::string& text, int base, unsigned long limit, unsigned long* value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoul(text.c_str(), &end, base);
    return errno == 0 && *end == '\0' && *value <= limit;
}

// Needs 36 characters with dashes at 8, 13, 18 and 23 and hex digits elsewhere, packed two per
// byte with the high nibble first, so "12" at the start gives 0x12.
bool uuid_bytes(const std::string& text, uint8_t bytes[16])
{
    if (text.size() != 36)
        return false;
    int filled = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            continue;
        }
        if (!isxdigit(static_cast<unsigned char>(text[i])))
            return false;
        int digit = std::stoi(std::string(1, text[i]), nullptr, 16);
        // An even count starts a byte with its high nibble, and an odd count ORs in the low one.
        bytes[filled / 2] = static_cast<uint8_t>(filled % 2 ? bytes[filled / 2] | digit : digit << 4);
        filled++;
    }
    return filled == 32;
}

sdp_data_t* data_element(const Element& element)
{
    auto value = element.attributes.find("value");
    bool has_value = value != element.attributes.end();
    if (element.name == "sequence") {
        // SDP_SEQ8 stores the sequence length in one byte, which is why the sum is checked against
        // 0xFF below.
        sdp_data_t* sequence = sdp_data_alloc(SDP_SEQ8, nullptr);
        sdp_data_t* last = nullptr;
        for (const Element& child : element.children) {
            sdp_data_t* item = data_element(child);
            if (!item) {
                sdp_data_free(sequence);
                return nullptr;
            }
            // Chained as bluetoothd chains them; the encoder takes a sequence's length from its unit
            // size, which bluetoothd sums up from the items.
            if (last)
                last->next = item;
            else
                sequence->val.dataseq = item;
            last = item;
            sequence->unitSize += item->unitSize;
        }
        if (sequence->unitSize > 0xFF) {  // beyond what these records hold
            sdp_data_free(sequence);
            return nullptr;
        }
        return sequence;
    }
    // Every other element needs a value attribute and no children.
    if (!has_value || !element.children.empty())
        return nullptr;
    unsigned long parsed = 0;
    if (element.name == "uuid") {
        uint8_t bytes[16];
        // The 36-character form is tried first; otherwise the value is hex, so "1101" gives the
        // 16-bit UUID 0x1101 and "10000" a 32-bit one.
        if (uuid_bytes(value->second, bytes)) {
            uuid_t full;
            sdp_uuid128_create(&full, bytes);
            return sdp_data_alloc(SDP_UUID128, &full.value.uuid128);
        }
        if (!number(value->second, 16, 0xFFFFFFFFul, &parsed))
            return nullptr;
        if (parsed <= 0xFFFF) {
            uint16_t short_form = static_cast<uint16_t>(parsed);
            return sdp_data_alloc(SDP_UUID16, &short_form);
        }
        uint32_t long_form = static_cast<uint32_t>(parsed);
        return sdp_data_alloc(SDP_UUID32, &long_form);
    }
    if (element.name == "uint8") {
        // Base 0, so "16" and "0x10" give the same byte; anything above 255 fails.
        if (!number(value->second, 0, 0xFF, &parsed))
            return nullptr;
        uint8_t byte = static_cast<uint8_t>(parsed);
        return sdp_data_alloc(SDP_UINT8, &byte);
    }
    // The length is the string's byte count.
    if (element.name == "text")
        return sdp_data_alloc_with_length(SDP_TEXT_STR8, value->second.c_str(),
                                          static_cast<uint32_t>(value->second.size()));
    // Unknown element names give null, which rejects the record.
    return nullptr;
}

}  // namespace

sdp_record_t* sdp_record_from_xml(const std::string& xml)
{
    Element root;
    if (!Reader(xml).document(&root) || root.name != "record")
        return nullptr;
    sdp_record_t* record = sdp_record_alloc();
    for (const Element& attribute : root.children) {
        unsigned long id = 0;
        auto found = attribute.attributes.find("id");
        sdp_data_t* data = nullptr;
        // Each child must be an attribute element with an id of at most 0xFFFF and exactly one
        // data child.
        if (attribute.name == "attribute" && found != attribute.attributes.end() &&
            number(found->second, 0, 0xFFFF, &id) && attribute.children.size() == 1)
            data = data_element(attribute.children[0]);
        // When the data is refused by sdp_attr_add, it is freed here together with the record.
        if (!data || sdp_attr_add(record, static_cast<uint16_t>(id), data) != 0) {
            if (data)
                sdp_data_free(data);
            sdp_record_free(record);
            return nullptr;
        }
    }
    return record;
}
