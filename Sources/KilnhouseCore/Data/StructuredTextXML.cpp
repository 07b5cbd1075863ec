// XML documents to and from DataValue: attributes as "@" keys, character data as "#text", repeated
// child elements as arrays.

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/XMLEvents.h"
#include "Platform/XMLText.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {
namespace {

// Children of elements this deep below the document element are left out.
constexpr std::size_t maxXMLDepth = 200;

struct ElementNode {
    std::string name;
    std::vector<Platform::XMLEvents::Attribute> attributes;
    std::vector<ElementNode> children;
    std::string text;
    // Children deeper than maxXMLDepth are not kept, but they still make their parent an object.
    bool droppedChildren = false;
};

// Keeps the open elements as a stack under the "#document" node, which is never popped.
class XMLTreeBuilder {
  public:
    XMLTreeBuilder() : stack_{&document_} { document_.name = "#document"; }

    ElementNode& document() { return document_; }

    void start(std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        ElementNode& top = *stack_.back();
        // The stack holds "#document" and the elements at depths 0 to maxXMLDepth.
        if (skipped_ > 0 || stack_.size() > maxXMLDepth + 1) {
            top.droppedChildren = true;
            ++skipped_;
            return;
        }
        ElementNode node;
        node.name = name;
        node.attributes = attributes;
        sortAttributes(node.attributes);
        top.children.push_back(std::move(node));
        // Only the top node gains children, so pointers to the open nodes below it stay valid.
        stack_.push_back(&top.children.back());
    }

    void characters(std::string_view text) {
        if (skipped_ == 0)
            stack_.back()->text += text;
    }

    void end() {
        if (skipped_ > 0) {
            --skipped_;
            return;
        }
        if (stack_.size() >= 2)
            stack_.pop_back();
    }

  private:
    // By name, canonically equivalent names together, then by code point.
    static void sortAttributes(std::vector<Platform::XMLEvents::Attribute>& attributes) {
        if (attributes.size() < 2)
            return;
        std::vector<std::pair<std::string, Platform::XMLEvents::Attribute>> keyed;
        keyed.reserve(attributes.size());
        for (auto& attribute : attributes) {
            std::string key = Platform::isASCII(attribute.name) ? attribute.name : Platform::composed(attribute.name);
            keyed.emplace_back(std::move(key), std::move(attribute));
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i)
            attributes[i] = std::move(keyed[i].second);
    }

    ElementNode document_;
    std::vector<ElementNode*> stack_;
    std::size_t skipped_ = 0;
};

DataValue value(ElementNode& node, std::size_t depth) {
    const std::string text(Platform::trimmedWithBreaks(node.text));
    if (node.attributes.empty() && node.children.empty() && !node.droppedChildren)
        return DataValue::string(text);
    DataValue::Object members;
    for (auto& attribute : node.attributes)
        members.emplace_back("@" + attribute.name, DataValue::string(std::move(attribute.value)));
    if (depth < maxXMLDepth) {
        // Children grouped by name, in order of each name's first appearance.
        std::vector<std::pair<std::string, DataValue::Array>> groups;
        std::unordered_map<std::string, std::size_t> groupOf;
        for (ElementNode& child : node.children) {
            const auto [found, added] = groupOf.try_emplace(child.name, groups.size());
            if (added)
                groups.emplace_back(child.name, DataValue::Array{});
            groups[found->second].second.push_back(value(child, depth + 1));
        }
        for (auto& [name, values] : groups) {
            if (values.size() == 1)
                members.emplace_back(std::move(name), std::move(values.front()));
            else
                members.emplace_back(std::move(name), DataValue::array(std::move(values)));
        }
    }
    if (!text.empty())
        members.emplace_back("#text", DataValue::string(text));
    return DataValue::object(std::move(members));
}

// A valid XML name: anything but ASCII letters, digits, "_", "." and "-" becomes "_", and a name not
// starting with a letter or "_" gains a leading "_".
std::string safe(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 1);
    for (std::size_t at = 0; at < name.size();) {
        const auto [scalar, length] = Platform::scalarAt(name, at);
        at += length;
        const bool kept = (scalar >= 'A' && scalar <= 'Z') || (scalar >= 'a' && scalar <= 'z') ||
                          (scalar >= '0' && scalar <= '9') || scalar == '_' || scalar == '.' || scalar == '-';
        out += kept ? static_cast<char>(scalar) : '_';
    }
    const bool startsWell =
        !out.empty() && (std::isalpha(static_cast<unsigned char>(out[0])) || out[0] == '_');
    return startsWell ? out : "_" + out;
}

// The text of a scalar in an attribute or as character data; containers and null have none.
void appendScalar(std::string& out, const DataValue& value) {
    if (value.isString() || value.isNumber())
        Platform::appendXMLEscaped(out, value.text());
    else if (value.isBool())
        out += value.boolValue() ? "true" : "false";
}

void element(std::string& out, std::string_view name, const DataValue& value, const std::string& indent);

void objectElement(std::string& out, const std::string& tag, const DataValue::Object& members,
                   const std::string& indent) {
    out += indent + "<" + tag;
    const DataValue* text = nullptr;
    std::vector<const DataValue::Member*> children;
    std::unordered_set<std::string> written;
    for (const auto& member : members) {
        const std::string_view key = member.first;
        if (key.starts_with("@")) {
            // Two keys may make one attribute name; a repeated attribute would be ill-formed.
            std::string attribute = safe(std::string_view(key).substr(1));
            if (!written.insert(attribute).second)
                continue;
            out += " " + attribute + "=\"";
            appendScalar(out, member.second);
            out += "\"";
        } else if (key == "#text") {
            if (!text)
                text = &member.second;
        } else {
            children.push_back(&member);
        }
    }
    out += ">";
    if (text)
        appendScalar(out, *text);
    if (children.empty()) {
        out += "</" + tag + ">";
        return;
    }
    const std::string inner = indent + "  ";
    for (const DataValue::Member* child : children) {
        out += "\n";
        element(out, child->first, child->second, inner);
    }
    out += "\n" + indent + "</" + tag + ">";
}

// The element's lines without a final line feed; an array is its items as siblings of one name.
void element(std::string& out, std::string_view name, const DataValue& value, const std::string& indent) {
    const std::string tag = safe(name);
    if (value.isArray()) {
        bool first = true;
        for (const DataValue& item : value.items()) {
            if (!first)
                out += "\n";
            first = false;
            element(out, name, item, indent);
        }
        return;
    }
    if (value.isObject())
        return objectElement(out, tag, value.members(), indent);
    out += indent + "<" + tag + ">";
    appendScalar(out, value);
    out += "</" + tag + ">";
}

} // namespace

DataValue StructuredText::readXML(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (bytes.size() > DataConverter::maxFileBytes)
        throw BakeError::document(std::string(name) + " is larger than 64 MB.");
    XMLTreeBuilder builder;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        builder.start(element, attributes);
    };
    handlers.onEnd = [&](std::string_view) { builder.end(); };
    handlers.onText = [&](std::string_view text) { builder.characters(text); };
    const std::string_view document(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool parsed = Platform::XMLEvents::parse(document, handlers, DataConverter::maxFileBytes);
    ElementNode& root = builder.document();
    if (!parsed || root.children.empty())
        throw BakeError::document(std::string(name) + " isn't well-formed XML.");
    ElementNode& first = root.children.front();
    return DataValue::object({{first.name, value(first, 0)}});
}

std::string StructuredText::writeXML(const DataValue& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const bool named = value.isObject() && value.members().size() == 1;
    const std::string name = named ? value.members().front().first.str() : "root";
    const DataValue& root = named ? value.members().front().second : value;
    if (root.isArray()) {
        // A document has exactly one root element: the items go inside it, each named "item".
        const std::string tag = safe(name);
        if (root.items().empty()) {
            out += "<" + tag + "></" + tag + ">";
        } else {
            out += "<" + tag + ">";
            for (const DataValue& item : root.items()) {
                out += "\n";
                element(out, "item", item, "  ");
            }
            out += "\n</" + tag + ">";
        }
    } else {
        element(out, name, root, "");
    }
    return out + "\n";
}

} // namespace KilnhouseCore
