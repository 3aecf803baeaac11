// A faster way through nlohmann's event interface (Json::sax_parse): the
// same handler, called with the same events in the same order, from this
// program's own lexer (json_lexer.h).
//
// readEvents() answers only for texts it reads to the end. When it gives up
// (any invalid text, a byte order mark, a NUL after the document, a number
// too large for a double or so small that it rounds to zero) the handler
// has seen the events of a part of the text, and the caller starts over
// with a fresh handler and Json::sax_parse, which also reports the error:
//
//   Collected content;
//   Reader reader(content);
//   if (json::readEvents(text, reader) == json::EventsRead::gaveUp) {
//     content = {};
//     Reader again(content);
//     Json::sax_parse(text, &again);
//   }
//
// The handler has nlohmann's event methods (null, boolean, number_integer,
// number_unsigned, number_float, string, start_object, key, end_object,
// start_array, end_array); binary and parse_error are never called. As with
// sax_parse there is no limit on nesting, and a method that returns false
// stops the reading at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_lexer.h"

namespace quorvel::json {

enum class EventsRead {
  done,     // the whole text was read; sax_parse would have called the same
  stopped,  // a handler method returned false, as it would have under sax_parse
  gaveUp,   // start over with sax_parse
};

template <class Handler>
EventsRead readEvents(std::string_view text, Handler& handler) {
  constexpr size_t kUnknownSize = static_cast<size_t>(-1);
  Lexer lex(text);
  std::vector<bool> inArray;  // per open container: array or object
  std::string s;
  enum { kValue, kKey, kAfterValue } next = kValue;
  lex.skipSpace();
  while (true) {
    if (next == kKey) {
      if (lex.atEnd() || lex.peek() != '"') return EventsRead::gaveUp;
      s.clear();
      if (!lex.string(s)) return EventsRead::gaveUp;
      if (!handler.key(s)) return EventsRead::stopped;
      lex.skipSpace();
      if (!lex.take(':')) return EventsRead::gaveUp;
      lex.skipSpace();
      next = kValue;
    }
    if (next == kValue) {
      if (lex.atEnd()) return EventsRead::gaveUp;
      next = kAfterValue;
      bool go = true;
      switch (lex.peek()) {
        case '{':
          lex.take('{');
          if (!handler.start_object(kUnknownSize)) return EventsRead::stopped;
          lex.skipSpace();
          if (lex.take('}')) {
            go = handler.end_object();
          } else {
            inArray.push_back(false);
            next = kKey;
          }
          break;
        case '[':
          lex.take('[');
          if (!handler.start_array(kUnknownSize)) return EventsRead::stopped;
          lex.skipSpace();
          if (lex.take(']')) {
            go = handler.end_array();
          } else {
            inArray.push_back(true);
            next = kValue;
          }
          break;
        case '"':
          s.clear();
          if (!lex.string(s)) return EventsRead::gaveUp;
          go = handler.string(s);
          break;
        case 't':
          if (!lex.literal("true")) return EventsRead::gaveUp;
          go = handler.boolean(true);
          break;
        case 'f':
          if (!lex.literal("false")) return EventsRead::gaveUp;
          go = handler.boolean(false);
          break;
        case 'n':
          if (!lex.literal("null")) return EventsRead::gaveUp;
          go = handler.null();
          break;
        default: {
          Number n;
          if (!lex.number(n)) return EventsRead::gaveUp;
          if (n.kind == Number::kUnsigned) {
            go = handler.number_unsigned(n.u);
          } else if (n.kind == Number::kSigned) {
            go = handler.number_integer(n.i);
          } else {
            s.assign(n.text);
            go = handler.number_float(n.d, s);
          }
        }
      }
      if (!go) return EventsRead::stopped;
      continue;
    }
    // After a value: the end of the text, a separator or a container's end.
    lex.skipSpace();
    if (inArray.empty()) return lex.atEnd() ? EventsRead::done : EventsRead::gaveUp;
    if (lex.take(',')) {
      lex.skipSpace();
      next = inArray.back() ? kValue : kKey;
      continue;
    }
    const bool array = inArray.back();
    if (!lex.take(array ? ']' : '}')) return EventsRead::gaveUp;
    inArray.pop_back();
    if (!(array ? handler.end_array() : handler.end_object())) return EventsRead::stopped;
  }
}

}  // namespace quorvel::json
