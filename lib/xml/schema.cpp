#include "xml/schema.hpp"

#include <algorithm>
#include <stdexcept>

namespace xml::detail {

Node& declarePath(Node& from, Path path) {
    if (path.size() == 0) throw std::logic_error("xml schema: empty element path");
    Node* node = &from;
    for (std::string_view name : path) {
        // Elements below a field would share its text buffer, and elements below a list element
        // belong to the list's items, so neither may be reached through a plain path.
        if (node->field || node->list) {
            throw std::logic_error("xml schema: <" + node->name +
                                   "> cannot hold declared elements");
        }
        auto existing = std::find_if(node->children.begin(), node->children.end(),
                                     [name](const Node& child) { return child.name == name; });
        if (existing != node->children.end()) {
            node = &*existing;
        } else {
            node = &node->children.emplace_back();
            node->name = name;
        }
    }
    return *node;
}

void requireUndeclared(const Node& node) {
    if (node.field || node.list || !node.children.empty() || !node.attributes.empty()) {
        throw std::logic_error("xml schema: <" + node.name + "> declared twice");
    }
}

}  // namespace xml::detail
