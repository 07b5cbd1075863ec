#pragma once

#include <string>
#include <string_view>

#include <gumbo.h>

namespace KilnhouseCore {

// A page parsed the way a browser parses it (HTML5 tree building), owned for as long as this lives.
// The text must outlive the tree: the parser points into it.
class HTMLTree {
  public:
    explicit HTMLTree(std::string_view html);
    ~HTMLTree();
    HTMLTree(const HTMLTree&) = delete;
    HTMLTree& operator=(const HTMLTree&) = delete;

    const GumboNode& document() const { return *output_->document; }

  private:
    std::string text_;
    GumboOutput* output_;
};

// The value of an element's attribute (names are lower case), or none.
const char* attributeValue(const GumboElement& element, const char* name);

} // namespace KilnhouseCore
