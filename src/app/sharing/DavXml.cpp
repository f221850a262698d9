/*
 * Turns the three request bodies into records with one small state machine each. ReadXml drives a
 * grammar object element by element; the grammar keeps one role per open element on a stack, and
 * the parent's role decides what a new element may mean. Faults of content found on the way are
 * only noted, and Result raises them or judges the whole afterwards. A grammar therefore serves a
 * single body, and its Result is called once, after ReadXml has returned, since it moves the
 * record out.
 */
#include "app/sharing/DavXml.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/sharing/DavXmlReader.h"

namespace httpserver {
namespace {

bool IsBlankBody(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool IsDav(const TXmlName& name, std::string_view local) {
  return name.Is(kDavNamespace, local);
}

// Copies, because the views in a TXmlName point into the parser's memory and are good only during
// the callback.
TDavPropName PropName(const TXmlName& name) {
  return {std::string(name.Namespace), std::string(name.Local)};
}

/// What the three bodies share: the role of each open element (the grammar is a matter of which
/// element lies in which), and the first fault of content. After a fault the reading goes on, so
/// that a body which is also not well-formed is answered 400 rather than 422.
template <typename TRole>
class TBodyGrammar : public TXmlEventHandler {
 public:
  void EndElement() override { roles_.pop_back(); }

  /// Raises the fault of content found, if any (422).
  void RaiseFault() const {
    if (!fault_.empty()) throw EDavXmlError(422, fault_);
  }

 protected:
  void Fault(std::string message) {
    if (fault_.empty()) fault_ = std::move(message);
  }
  /// The role of the innermost open element; `document` outside the root.
  TRole Parent(TRole document) const { return roles_.empty() ? document : roles_.back(); }

  // Each StartElement pushes exactly one role, even for an element that is ignored or at fault,
  // and EndElement pops one. A missed push would give the elements that follow the wrong parent.
  std::vector<TRole> roles_;

 private:
  std::string fault_;
};

/// Appends `name` to `names` unless it is there already.
void AddOnce(std::vector<TDavPropName>& names, std::set<TDavPropName>& seen, const TXmlName& name) {
  TDavPropName propName = PropName(name);
  if (seen.insert(propName).second) names.push_back(std::move(propName));
}

enum class TPropfindRole { kDocument, kPropfind, kPropList, kIncludeList, kOther };

class TPropfindGrammar final : public TBodyGrammar<TPropfindRole> {
 public:
  void StartElement(const TXmlElement& element) override {
    using enum TPropfindRole;
    // Unless a case below says otherwise an element is kOther, and so is all beneath it, which is
    // how unknown elements are passed over whole.
    TPropfindRole role = kOther;
    switch (Parent(kDocument)) {
      case kDocument:
        if (IsDav(element.Name, "propfind")) {
          role = kPropfind;
        } else {
          Fault("The body of a PROPFIND is not a DAV:propfind element");
        }
        break;
      case kPropfind:
        if (IsDav(element.Name, "allprop")) {
          allProp_ = true;
        } else if (IsDav(element.Name, "propname")) {
          propName_ = true;
        } else if (IsDav(element.Name, "prop")) {
          prop_ = true;
          role = kPropList;
        } else if (IsDav(element.Name, "include")) {
          include_ = true;
          role = kIncludeList;
        }
        break;
      case kPropList:
        // The named property itself keeps kOther, so elements nested in it are not taken for
        // further names.
        AddOnce(request_.Props, propsSeen_, element.Name);
        break;
      case kIncludeList:
        AddOnce(request_.Include, includeSeen_, element.Name);
        break;
      case kOther:
        break;
    }
    roles_.push_back(role);
  }
  void Text(std::string_view /*text*/) override {}

  TPropfindRequest Result() {
    RaiseFault();
    // The flags add up as 0 or 1: the sum is 0 when none of the three was seen, and 2 for allprop
    // beside prop. This and the check of include wait for the end, so the order of the children
    // does not matter.
    if (allProp_ + propName_ + prop_ != 1) {
      throw EDavXmlError(422, "A DAV:propfind names exactly one of allprop, propname and prop");
    }
    if (include_ && !allProp_) throw EDavXmlError(422, "DAV:include goes only with DAV:allprop");
    using enum TPropfindRequest::TKind;
    // PropName here is the enumerator brought in by the `using enum` above, which hides the
    // function of that name.
    request_.Kind = allProp_ ? AllProp : propName_ ? PropName : Prop;
    return std::move(request_);
  }

 private:
  TPropfindRequest request_;
  std::set<TDavPropName> propsSeen_;
  std::set<TDavPropName> includeSeen_;
  bool allProp_ = false;
  bool propName_ = false;
  bool prop_ = false;
  bool include_ = false;
};

enum class TPropPatchRole { kDocument, kUpdate, kSet, kRemove, kSetProps, kRemoveProps, kValue, kOther };

class TPropPatchGrammar final : public TBodyGrammar<TPropPatchRole> {
 public:
  void StartElement(const TXmlElement& element) override {
    using enum TPropPatchRole;
    TPropPatchRole role = kOther;
    switch (Parent(kDocument)) {
      case kDocument:
        if (IsDav(element.Name, "propertyupdate")) {
          role = kUpdate;
        } else {
          Fault("The body of a PROPPATCH is not a DAV:propertyupdate element");
        }
        break;
      case kUpdate:
        if (IsDav(element.Name, "set")) role = kSet;
        if (IsDav(element.Name, "remove")) role = kRemove;
        break;
      case kSet:
      case kRemove:
        // The new element's role is not pushed yet, so Parent still tells set from remove.
        if (IsDav(element.Name, "prop")) role = Parent(kDocument) == kSet ? kSetProps : kRemoveProps;
        break;
      case kSetProps:
        // The change is recorded at the start tag, and ops_.back() gets its value when the element
        // ends. The property element itself has the role kValue, so it becomes part of the stored
        // text.
        ops_.push_back({.Remove = false, .Name = PropName(element.Name), .ValueXml = {}});
        role = kValue;
        break;
      case kValue:
        role = kValue;
        break;
      case kRemoveProps:
        // The role stays kOther, so content inside a property to be removed is ignored.
        ops_.push_back({.Remove = true, .Name = PropName(element.Name), .ValueXml = {}});
        break;
      case kOther:
        break;
    }
    if (role == kValue) value_.StartElement(element);
    roles_.push_back(role);
  }

  void EndElement() override {
    if (roles_.back() == TPropPatchRole::kValue) {
      value_.EndElement();
      // Zero means the property element itself has closed, not one nested in it. The text is moved
      // out and the string cleared, since value_ goes on writing to this same string for the next
      // property.
      if (value_.OpenElements() == 0) {
        ops_.back().ValueXml = std::move(valueXml_);
        valueXml_.clear();
      }
    }
    TBodyGrammar::EndElement();
  }

  void Text(std::string_view text) override {
    // Text outside a value, such as the line breaks between properties, is dropped.
    if (Parent(TPropPatchRole::kDocument) == TPropPatchRole::kValue) value_.Text(text);
  }

  std::vector<TPropPatchOp> Result() {
    RaiseFault();
    if (ops_.empty()) throw EDavXmlError(422, "A DAV:propertyupdate without any property to set or remove");
    return std::move(ops_);
  }

 private:
  std::vector<TPropPatchOp> ops_;
  std::string valueXml_;
  TXmlFragmentWriter value_{valueXml_};
};

enum class TLockInfoRole { kDocument, kLockInfo, kScope, kType, kOwner, kOwnerContent, kOther };

class TLockInfoGrammar final : public TBodyGrammar<TLockInfoRole> {
 public:
  void StartElement(const TXmlElement& element) override {
    using enum TLockInfoRole;
    TLockInfoRole role = kOther;
    switch (Parent(kDocument)) {
      case kDocument:
        if (IsDav(element.Name, "lockinfo")) {
          role = kLockInfo;
        } else {
          Fault("The body of a LOCK is not a DAV:lockinfo element");
        }
        break;
      case kLockInfo:
        if (IsDav(element.Name, "lockscope")) {
          role = kScope;
        } else if (IsDav(element.Name, "locktype")) {
          role = kType;
        } else if (IsDav(element.Name, "owner")) {
          if (owners_++ > 0) Fault("A DAV:lockinfo names more than one owner");
          role = kOwner;
        }
        break;
      case kScope:
        // Any other element here would be a scope this server does not know: the request is unclear.
        if (IsDav(element.Name, "exclusive")) {
          exclusive_ = true;
        } else if (IsDav(element.Name, "shared")) {
          shared_ = true;
        } else {
          otherScope_ = true;
        }
        break;
      case kType:
        if (IsDav(element.Name, "write")) {
          write_ = true;
        } else {
          otherType_ = true;
        }
        break;
      case kOwner:
      case kOwnerContent:
        // The owner element itself is not written, only what lies in it. Two elements side by side
        // in the owner are thus each outermost for the writer, and each carries the declarations
        // it needs.
        owner_.StartElement(element);
        role = kOwnerContent;
        break;
      case kOther:
        break;
    }
    roles_.push_back(role);
  }

  void EndElement() override {
    if (roles_.back() == TLockInfoRole::kOwnerContent) owner_.EndElement();
    TBodyGrammar::EndElement();
  }

  void Text(std::string_view text) override {
    const TLockInfoRole parent = Parent(TLockInfoRole::kDocument);
    // Text directly in the owner counts as well, and reaches the writer with no element open.
    if (parent == TLockInfoRole::kOwner || parent == TLockInfoRole::kOwnerContent) owner_.Text(text);
  }

  TLockInfo Result() {
    RaiseFault();
    // Equal flags mean that either none or both of the two scopes were named.
    if (exclusive_ == shared_ || otherScope_) {
      throw EDavXmlError(422, "A DAV:lockinfo names exactly one lock scope, DAV:exclusive or DAV:shared");
    }
    if (!write_ || otherType_) throw EDavXmlError(422, "A DAV:lockinfo names the lock type DAV:write alone");
    return {.Scope = exclusive_ ? TDavLockScopeXml::Exclusive : TDavLockScopeXml::Shared,
            .OwnerXml = std::move(ownerXml_)};
  }

 private:
  std::string ownerXml_;
  TXmlFragmentWriter owner_{ownerXml_};
  int owners_ = 0;
  bool exclusive_ = false;
  bool shared_ = false;
  bool otherScope_ = false;
  bool write_ = false;
  bool otherType_ = false;
};

}  // namespace

TPropfindRequest ParsePropfind(std::string_view body) {
  if (IsBlankBody(body)) return {};
  TPropfindGrammar grammar;
  // A reading error (400) leaves here as an exception, before Result can raise a 422.
  ReadXml(body, grammar);
  return grammar.Result();
}

// A blank body gets no special treatment here: expat finds no root element in it, and the reader
// raises a 400.
std::vector<TPropPatchOp> ParsePropPatch(std::string_view body) {
  TPropPatchGrammar grammar;
  ReadXml(body, grammar);
  return grammar.Result();
}

std::optional<TLockInfo> ParseLockInfo(std::string_view body) {
  if (IsBlankBody(body)) return std::nullopt;
  TLockInfoGrammar grammar;
  ReadXml(body, grammar);
  return grammar.Result();
}

}  // namespace httpserver
