// Declarative description of how an XML document maps onto a record.
//
// A record names the elements it reads by paths of local names (the part of a name after its
// last ':') below the element it describes, and binds each to a member: a text (std::string),
// a signed 64-bit integer or a 64-bit float; an optional text tells an absent value from an
// empty one. A list member gets one item per occurrence of a
// repeated element, each item described by its own Fields. Everything not named is skipped.
// Where the items are only wanted in another shape (a map, say), `each` decodes every
// occurrence into one staging member and hands it on when its element ends, so the answer
// is never held as a list as well.
//
//   struct Device { std::string serial; std::int64_t slotCount = 0; std::string haState; };
//   struct Answer { std::string status; std::vector<Device> entries; };
//
//   const xml::Schema<Answer> schema("response", xml::Fields<Answer>()
//       .attribute("status", &Answer::status)
//       .list({"result", "devices", "entry"}, &Answer::entries, xml::Fields<Device>()
//           .field({"serial"}, &Device::serial)
//           .field({"slot-count"}, &Device::slotCount)
//           .field({"ha", "state"}, &Device::haState)));
//
// A field takes its element's own character data, references resolved and nothing trimmed;
// text inside child elements is not part of it. Number fields follow xml/number.hpp. Attributes
// match by local name too, and only those written in the document count (not DTD defaults).
//
// A schema is immutable once built and may be shared by any number of concurrent decoders.
// Declaring the same element twice, or declaring elements below a field or a list element
// through a plain path, is a programming error and throws std::logic_error.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "xml/number.hpp"

namespace xml {

// Element names from the element a Fields describes down to the element that holds a value.
using Path = std::initializer_list<std::string_view>;

// The member types a field can fill.
template <class V>
concept FieldValue = std::same_as<V, std::string> || std::same_as<V, std::optional<std::string>> ||
    std::same_as<V, std::int64_t> || std::same_as<V, double>;

namespace detail {

// Stores the text of an element or attribute into one member of a record known by address.
class FieldTarget {
  public:
    virtual ~FieldTarget() = default;
    virtual base::Result<void> store(void* record, std::string_view text) const = 0;
};

// Opens, completes and drops the items of one repeated element for a record known by
// address. A dropped item is one that a failure left incomplete.
class ListTarget {
  public:
    virtual ~ListTarget() = default;
    virtual void* openItem(void* record) const = 0;
    virtual void closeItem(void* record) const = 0;
    virtual void dropItem(void* record) const = 0;
    // Whether a value in an item that fails to decode rejects only that item, which is then
    // read to its end and handed to rejectItem (with the first failure's text) instead of
    // closeItem; otherwise such a value fails the document.
    virtual bool rejectsItems() const = 0;
    virtual void rejectItem(void* record, const std::string& error) const = 0;
};

struct AttributeRule {
    std::string name;
    std::shared_ptr<const FieldTarget> target;
};

// One declared element: what its text fills, or which list it adds items to, and which of
// its attributes and children are read.
struct Node {
    std::string name;
    std::shared_ptr<const FieldTarget> field;
    std::shared_ptr<const ListTarget> list;
    std::vector<AttributeRule> attributes;
    std::vector<Node> children;

    const Node* child(std::string_view localName) const {
        for (const Node& candidate : children) {
            if (candidate.name == localName) return &candidate;
        }
        return nullptr;
    }
};

// Finds or creates the node at `path` below `from`; throws std::logic_error on an empty
// path or a path that runs through a field or a list element.
Node& declarePath(Node& from, Path path);
// Throws std::logic_error unless `node` is a freshly created node.
void requireUndeclared(const Node& node);

inline base::Result<void> decodeValue(std::string_view text, std::string& out) {
    out.assign(text);
    return {};
}
inline base::Result<void> decodeValue(std::string_view text, std::optional<std::string>& out) {
    out.emplace(text);
    return {};
}
inline base::Result<void> decodeValue(std::string_view text, std::int64_t& out) {
    auto value = decodeInteger(text);
    if (!value) return value.error();
    out = value.value();
    return {};
}
inline base::Result<void> decodeValue(std::string_view text, double& out) {
    auto value = decodeNumber(text);
    if (!value) return value.error();
    out = value.value();
    return {};
}

template <class R, FieldValue V>
class MemberTarget final : public FieldTarget {
  public:
    explicit MemberTarget(V R::*member) : member_(member) {}
    base::Result<void> store(void* record, std::string_view text) const override {
        return decodeValue(text, static_cast<R*>(record)->*member_);
    }

  private:
    V R::*member_;
};

// A member of a member record: `part` of the record, then `member` of that part.
template <class R, class M, FieldValue V>
class NestedMemberTarget final : public FieldTarget {
  public:
    NestedMemberTarget(M R::*part, V M::*member) : part_(part), member_(member) {}
    base::Result<void> store(void* record, std::string_view text) const override {
        return decodeValue(text, (static_cast<R*>(record)->*part_).*member_);
    }

  private:
    M R::*part_;
    V M::*member_;
};

template <class R, class Item>
class ListMemberTarget final : public ListTarget {
  public:
    explicit ListMemberTarget(std::vector<Item> R::*member) : member_(member) {}
    void* openItem(void* record) const override {
        return &(static_cast<R*>(record)->*member_).emplace_back();
    }
    void closeItem(void*) const override {}
    void dropItem(void* record) const override { (static_cast<R*>(record)->*member_).pop_back(); }
    bool rejectsItems() const override { return false; }
    void rejectItem(void*, const std::string&) const override {}

  private:
    std::vector<Item> R::*member_;
};

template <class R, class Item>
class EachItemTarget final : public ListTarget {
  public:
    using Rejected = void (*)(R&, const std::string&);

    EachItemTarget(Item R::*staging, void (*whole)(R&), Rejected rejected)
        : staging_(staging), whole_(whole), rejected_(rejected) {}
    void* openItem(void* record) const override {
        Item& item = static_cast<R*>(record)->*staging_;
        item = Item();
        return &item;
    }
    void closeItem(void* record) const override { whole_(*static_cast<R*>(record)); }
    void dropItem(void*) const override {}
    bool rejectsItems() const override { return rejected_ != nullptr; }
    void rejectItem(void* record, const std::string& error) const override {
        rejected_(*static_cast<R*>(record), error);
    }

  private:
    Item R::*staging_;
    void (*whole_)(R&);
    Rejected rejected_;
};

}  // namespace detail

// The elements and attributes of one element that fill a record of type R.
template <class R>
class Fields {
  public:
    // The text of the element at `path` fills `member` (the last occurrence counts). The
    // member may belong to a base of R: a record being decoded can add a few members of its
    // own to the record it will become.
    template <class B, FieldValue V>
    requires std::derived_from<R, B> Fields& field(Path path, V B::*member) {
        return declareField(path, std::make_shared<detail::MemberTarget<R, V>>(member));
    }

    // The text of the element at `path` fills `member` of the record's member `part`.
    template <class B, class M, FieldValue V>
    requires std::derived_from<R, B> Fields& field(Path path, M B::*part, V M::*member) {
        return declareField(path,
                            std::make_shared<detail::NestedMemberTarget<R, M, V>>(part, member));
    }

    // The attribute `name` of the described element itself fills `member`.
    template <FieldValue V>
    Fields& attribute(std::string_view name, V R::*member) {
        node_.attributes.push_back(
            {std::string(name), std::make_shared<detail::MemberTarget<R, V>>(member)});
        return *this;
    }

    // Every element at `path` adds one item to `member`, filled as `item` describes.
    template <class Item>
    Fields& list(Path path, std::vector<Item> R::*member, const Fields<Item>& item) {
        return repeated(path, std::make_shared<detail::ListMemberTarget<R, Item>>(member), item);
    }

    // Every element at `path` is decoded into `staging`, starting from a fresh Item, and
    // `whole(record)` runs when the element has ended, to take the item on. An item that a
    // failure cuts short never reaches `whole`.
    template <class Item>
    Fields& each(Path path, Item R::*staging, const Fields<Item>& item, void (*whole)(R&)) {
        return repeated(
            path, std::make_shared<detail::EachItemTarget<R, Item>>(staging, whole, nullptr), item);
    }

    // As above, except that a value in an item that fails to decode rejects that item alone:
    // the item is still read to its end, its other values decoded as usual, and then
    // `rejected(record, error)` runs instead of `whole`, with the text of the item's first
    // failure. The rest of the document is read as usual. A document that is not well-formed
    // still fails where it breaks.
    template <class Item>
    Fields& each(Path path, Item R::*staging, const Fields<Item>& item, void (*whole)(R&),
                 void (*rejected)(R&, const std::string&)) {
        return repeated(path,
                        std::make_shared<detail::EachItemTarget<R, Item>>(staging, whole, rejected),
                        item);
    }

    // The declared tree, read by the decoder.
    const detail::Node& tree() const { return node_; }

  private:
    Fields& declareField(Path path, std::shared_ptr<const detail::FieldTarget> target) {
        detail::Node& node = detail::declarePath(node_, path);
        detail::requireUndeclared(node);
        node.field = std::move(target);
        return *this;
    }

    template <class Item>
    Fields& repeated(Path path, std::shared_ptr<const detail::ListTarget> target,
                     const Fields<Item>& item) {
        detail::Node& node = detail::declarePath(node_, path);
        detail::requireUndeclared(node);
        node.list = std::move(target);
        node.attributes = item.tree().attributes;
        node.children = item.tree().children;
        return *this;
    }

    detail::Node node_;
};

// How a whole document fills a record of type T: the required root element and its Fields.
template <class T>
class Schema {
  public:
    Schema(std::string_view rootName, const Fields<T>& fields) : root_(fields.tree()) {
        root_.name = rootName;
    }

    const detail::Node& root() const { return root_; }

  private:
    detail::Node root_;
};

}  // namespace xml
