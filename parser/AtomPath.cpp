// Dotted paths below an atom: "mdia.minf.stbl.stsd", "trak[2]", "stsd.*.esds".
#include <cstring>
#include <string>
#include <unordered_set>

#include "parser/Atom.h"

namespace {

constexpr size_t kMaxPathLength = 1023;

struct Component {
  size_t start;
  size_t length;
};

// The n-th child (from 1) of that type, or null.
CAtom* FindNthChild(CAtom* atom, FourCC type, uint64_t n) {
  uint64_t seen = 0;
  for (CAtom* child = atom->GetFirstChild(0); child; child = child->GetNextSibling())
    if (child->GetType() == type && ++seen >= n) return child;
  return nullptr;
}

// One component other than "*": four characters, optionally "[digits]".
CAtom* Step(CAtom* atom, const char* text, size_t length) {
  if (length < 4) return nullptr;
  const FourCC type = MakeFourCC(text[0], text[1], text[2], text[3]);
  if (length == 4) return atom->FindChild(type);
  if (text[4] != '[') return nullptr;
  uint64_t n = 0;
  size_t i = 5;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    n = n > 0xFFFFFFFFull ? n : n * 10 + static_cast<uint64_t>(text[i] - '0');
  if (i >= length || text[i] != ']') return nullptr;
  return FindNthChild(atom, type, n < 1 ? 1 : n);
}

bool NameableInPath(FourCC type) {
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(type >> (8 * i));
    if (c == '\0' || c == '.' || c == '*') return false;
  }
  return true;
}

}  // namespace

CAtom* CAtom::FindPath(const char* path) {
  if (!path) return nullptr;
  const std::string text(path, strnlen(path, kMaxPathLength));
  CAtom* current = this;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    const size_t end = std::min(text.find('.', i), text.size());
    const Component component{i, end - i};
    i = end;
    if (component.length == 1 && text[component.start] == '*') {
      // Each child's type stands in for the "*" in turn. The substituted
      // component selects the first child of that type, so only first
      // occurrences are tried, and the rest of the path is resolved from them.
      const std::string after = text.substr(component.start + 1);
      std::unordered_set<FourCC> tried;
      for (CAtom* child = current->GetFirstChild(0); child; child = child->GetNextSibling()) {
        if (!NameableInPath(child->GetType()) || !tried.insert(child->GetType()).second) continue;
        if (CAtom* found = child->FindPath(after.c_str())) return found;
      }
      return nullptr;
    }
    current = Step(current, text.data() + component.start, component.length);
    if (!current) return nullptr;
  }
  return current;
}
