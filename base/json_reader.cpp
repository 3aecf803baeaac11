/*
 * Builds a Json document from text by recursive descent, filling each value in its final place.
 * The functions share one Lexer, whose position only moves forward; each receives a reference to
 * the slot it must fill and passes its children references into its own container. A false from
 * the lexer, the grammar or the depth check travels straight up to readDocument and leaves a
 * half-built document, which the caller must discard.
 */
#include "base/json_reader.h"

#include <string>

#include "base/json_lexer.h"

namespace quorvel::json {

namespace {

// Recursive descent that builds each value in its place in the document;
// every function returns false when it gives up.
class Reader {
 public:
  explicit Reader(std::string_view text) : lex_(text) {}

  bool document(Json& out) {
    lex_.skipSpace();
    if (!value(out, 0)) return false;
    lex_.skipSpace();
    return lex_.atEnd();
  }

 private:
  // A value that starts at the next byte, inside `depth` containers.
  bool value(Json& out, int depth) {
    if (lex_.atEnd()) return false;
    switch (lex_.peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out = Json(Json::value_t::string);
        // The string is made first so that the lexer decodes into the document's own storage.
        return lex_.string(out.get_ref<std::string&>());
      case 't':
        // Assigned before the word is checked; on a mismatch out no longer matters.
        out = true;
        return lex_.literal("true");
      case 'f':
        out = false;
        return lex_.literal("false");
      case 'n':
        out = nullptr;
        return lex_.literal("null");
      default:
        return number(out);
    }
  }

  bool number(Json& out) {
    Number n;
    if (!lex_.number(n)) return false;
    switch (n.kind) {
      case Number::kUnsigned:
        out = n.u;
        break;
      case Number::kSigned:
        out = n.i;
        break;
      case Number::kFloat:
        out = n.d;
        break;
    }
    return true;
  }

  bool object(Json& out, int depth) {
    // An outermost container has depth 1, so 256 nested containers pass and the 257th is refused
    // before it can recurse further.
    if (depth > kMaxDepth) return false;
    lex_.take('{');
    out = Json(Json::value_t::object);
    auto& members = out.get_ref<Json::object_t&>();
    lex_.skipSpace();
    if (lex_.take('}')) return true;
    while (true) {
      if (lex_.atEnd() || lex_.peek() != '"') return false;
      // Fresh for each member, as the map takes over its contents.
      std::string key;
      if (!lex_.string(key)) return false;
      lex_.skipSpace();
      if (!lex_.take(':')) return false;
      lex_.skipSpace();
      // A repeated key keeps its place and takes the new value.
      Json& slot = members.try_emplace(members.end(), std::move(key))->second;
      if (!value(slot, depth)) return false;
      lex_.skipSpace();
      if (lex_.take('}')) return true;
      if (!lex_.take(',')) return false;
      lex_.skipSpace();
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    lex_.take('[');
    out = Json(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    lex_.skipSpace();
    if (lex_.take(']')) return true;
    while (true) {
      // In "[1,]" this adds a null element, then value() sees ']' as a number and gives up.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      lex_.skipSpace();
      if (lex_.take(']')) return true;
      if (!lex_.take(',')) return false;
      lex_.skipSpace();
    }
  }

  Lexer lex_;
};

}  // namespace

bool readDocument(std::string_view text, Json& out) {
  return Reader(text).document(out);
}

}  // namespace quorvel::json
