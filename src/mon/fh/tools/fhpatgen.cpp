// Build tool: turns the syndrome-pattern data (fhpatterns.txt, described in fhpatterns.md) into
// the word array the fault handler matches against, as a C++ source file.
//
//   fhpatgen <fhpatterns.txt> <output.cpp>
//
// Words: [0] the number of root branches R; then R root branches of two words each; then the
// nodes. A branch is {u16 error id | u8 receive-path pattern << 16 | u8 error-path pattern << 24,
// word offset of its next node}. An inner node is {number of branches, branches}; a leaf is
// {0x80000000 + n, leaf flags, n DU entries (code | attributes << 16)}. Root branches are sorted by
// error id (keeping the file's order within one id), as the first-branch table expects.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "include/fherr.h"
#include "src/mon/fh/fhdu.h"

namespace {

// A branch as parsed. Its target stays a name because a node may be defined further down the file;
// main turns the name into a word offset once all nodes are placed. An id of 0 marks an end
// branch, and line is kept so that a later error can still point at the source.
struct Branch {
    std::uint32_t id = 0;
    std::uint32_t rp = 0;
    std::uint32_t ep = 0;
    std::string next;
    int line = 0;
};

// A leaf fills flags and dus, an inner node fills branches; the leaf field decides which of them
// main measures and writes.
struct Node {
    bool leaf = false;
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> dus;
    std::vector<Branch> branches;
    int line = 0;
};

std::string g_file;
// The line Fail reports. The reading loop counts it up; the later passes set it back to the stored
// line of the node or branch they are working on.
int g_line = 0;

// Each call comes before main opens the output, so bad input leaves an existing output file as it
// was.
[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "%s:%d: %s\n", g_file.c_str(), g_line, why.c_str());
    std::exit(1);
}

// Empty pieces are kept: "1,,2" gives three strings and an empty input gives one empty string.
// Callers can therefore read element 0 without a size check, and a stray separator reaches the
// parsers, which reject the empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Base 0 lets the prefix choose the base: 17 is decimal, 0x11 is hexadecimal, and a leading 0
// means octal, so 010 is 8. Trailing characters are refused through the used count, and the
// exceptions of stoul for empty or oversized input end in the same message.
std::uint32_t Number(const std::string& s) {
    try {
        std::size_t used = 0;
        const unsigned long v = std::stoul(s, &used, 0);
        if (used != s.size()) Fail("not a number: " + s);
        return static_cast<std::uint32_t>(v);
    } catch (...) {
        Fail("not a number: " + s);
    }
}

std::uint32_t ErrorId(const std::string& s) {
    // Id 0 is reserved for the end branch. Callers that need a real error must refuse it
    // themselves, as main does for root branches.
    if (s == "end") return 0;
    if (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        const std::uint32_t id = Number(s);
        if (id == 0 || id >= kFhErrorIds || FhErrorName(id) == nullptr) Fail("no named error " + s);
        return id;
    }
    // Id 0 is left out of the search, and ids without a name are passed over, so neither spelling
    // can select an unnamed error.
    for (std::uint32_t id = 1; id < kFhErrorIds; ++id) {
        const char* name = FhErrorName(id);
        if (name != nullptr && s == name) return id;
    }
    Fail("no error named " + s);
}

// "-", "C1", "I4", "I5C2", "=17".
std::uint32_t ReceivePattern(const std::string& s) {
    if (s == "-") return 0;
    if (s[0] == '=') {
        const std::uint32_t v = Number(s.substr(1));
        // Role patterns use only the low four bits, so a literal above 15 cannot be mistaken for
        // one; 255 is the most its 8-bit field in the branch word can hold.
        if (v <= 15 || v > 255) Fail("a literal receive path must lie above 15: " + s);
        return v;
    }
    std::uint32_t v = 0;
    std::size_t i = 0;
    if (s[i] == 'I') {
        if (i + 1 >= s.size() || (s[i + 1] != '4' && s[i + 1] != '5')) Fail("IOP role 4 or 5 expected: " + s);
        // The IOP role goes into bits 2 and 3 as role minus 3, the CE role into bits 0 and 1 as it
        // is. I4 gives 4, I5 gives 8, and I5C2 gives 8 | 2 = 10.
        v |= static_cast<std::uint32_t>(s[i + 1] - '3') << 2;
        i += 2;
    }
    if (i < s.size() && s[i] == 'C') {
        if (i + 1 >= s.size() || s[i + 1] < '1' || s[i + 1] > '2') Fail("CE role 1 or 2 expected: " + s);
        v |= static_cast<std::uint32_t>(s[i + 1] - '0');
        i += 2;
    }
    // This catches leftover text, such as the wrong order C1I4, as well as an empty string, which
    // matches neither part and leaves v at 0.
    if (i != s.size() || v == 0) Fail("bad receive-path pattern " + s);
    return v;
}

// "-" or roles joined with '+': "1+5".
std::uint32_t ErrorPattern(const std::string& s) {
    if (s == "-") return 0;
    std::uint32_t v = 0;
    for (const std::string& r : Split(s, '+')) {
        if (r != "1" && r != "2" && r != "4" && r != "5") Fail("error-path roles are 1, 2, 4 and 5: " + s);
        // Each role sets the bit of its own number, so "1+5" gives 0x02 | 0x20 = 0x22. With roles
        // up to 5 the result stays within the 8 bits of its field.
        const std::uint32_t bit = 1u << (r[0] - '0');
        if (v & bit) Fail("role named twice: " + s);
        v |= bit;
    }
    return v;
}

std::vector<std::uint32_t> ReceivePatterns(const std::string& s) {
    // These are the values ReceivePattern can build from "-" and the roles: no IOP, I4 or I5, each
    // with no CE, C1 or C2. Literal "=" paths are not covered by the star.
    if (s == "*") return {0, 1, 2, 4, 5, 6, 8, 9, 10};
    std::vector<std::uint32_t> out;
    for (const std::string& t : Split(s, ',')) out.push_back(ReceivePattern(t));
    return out;
}

std::vector<std::uint32_t> ErrorPatterns(const std::string& s) {
    if (s == "*") {
        std::vector<std::uint32_t> out;
        for (std::uint32_t m = 0; m < 16; ++m) {
            // The four bits of m stand for roles 1, 2, 4 and 5 and are spread to the bits
            // ErrorPattern uses. For m = 9 the result is 0x02 | 0x20 = 0x22; m = 0 gives the same
            // 0 as "-".
            out.push_back((m & 1 ? 0x02 : 0) | (m & 2 ? 0x04 : 0) | (m & 4 ? 0x10 : 0) | (m & 8 ? 0x20 : 0));
        }
        return out;
    }
    std::vector<std::uint32_t> out;
    for (const std::string& t : Split(s, ',')) out.push_back(ErrorPattern(t));
    return out;
}

// "ANY", "UNIT:1", "CXII:4:5", "POWER:1@0x02FC".
std::uint32_t DuEntry(const std::string& s) {
    std::string body = s;
    std::uint32_t attributes = FH_DU_DEFAULT_ATTRIBUTES;
    const std::size_t at = s.find('@');
    if (at != std::string::npos) {
        body = s.substr(0, at);
        attributes = Number(s.substr(at + 1));
        if (attributes > 0xFFFF) Fail("attributes are 16 bits: " + s);
    }
    if (body == "ANY") return FH_DU_ANY | attributes << 16;
    const std::vector<std::string> parts = Split(body, ':');
    std::uint32_t kind = 0;
    for (const FhDuKindName& k : kFhDuKinds) {
        if (parts[0] == k.name) kind = k.kind;
    }
    // The limit of three parts also keeps the loop below within the two elements of roles. A role
    // that is not given stays 0.
    if (kind == 0 || parts.size() > 3) Fail("bad DU " + s);
    std::uint32_t roles[2] = {0, 0};
    for (std::size_t i = 1; i < parts.size(); ++i) {
        roles[i - 1] = Number(parts[i]);
        if (roles[i - 1] != 1 && roles[i - 1] != 2 && roles[i - 1] != 4 && roles[i - 1] != 5) {
            Fail("DU roles are 1, 2, 4 and 5: " + s);
        }
    }
    return FhDuCode(static_cast<fhdu::u16>(kind), static_cast<fhdu::u16>(roles[0]), static_cast<fhdu::u16>(roles[1])) |
           attributes << 16;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fhpatgen <patterns.txt> <output.cpp>\n");
        return 2;
    }
    g_file = argv[1];
    std::ifstream in(argv[1]);
    if (!in) Fail("cannot open");
    std::map<std::string, Node> nodes;
    // The map iterates by name, so this list is what keeps the placing and the writing of nodes in
    // one and the same order.
    std::vector<std::string> order;  // nodes in file order
    std::vector<Branch> roots;
    std::string current;  // the node whose branches follow
    std::string text;
    while (std::getline(in, text)) {
        ++g_line;
        const std::size_t hash = text.find('#');
        if (hash != std::string::npos) text.resize(hash);
        // Indentation must be read from the raw text, since splitting into words loses it. It
        // alone decides whether a line is a branch or a definition.
        const bool indented = !text.empty() && (text[0] == ' ' || text[0] == '\t');
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string t; words >> t;) w.push_back(t);
        // Blank and comment-only lines are skipped before current is touched, so they may stand
        // between the branches of a node.
        if (w.empty()) continue;
        if (indented) {
            if (current.empty()) Fail("a branch outside a node");
            Branch b;
            b.line = g_line;
            if (w[0] == "end" && w.size() == 2) {
                b.next = w[1];
            } else if (w.size() == 4) {
                b.id = ErrorId(w[0]);
                b.rp = ReceivePattern(w[1]);
                b.ep = ErrorPattern(w[2]);
                b.next = w[3];
            } else {
                Fail("a branch is: <error> <receive path> <error path> <next>, or: end <leaf>");
            }
            nodes[current].branches.push_back(b);
            continue;
        }
        // Any unindented line closes the open node; a branch after a leaf or root line is then
        // refused.
        current.clear();
        if (w[0] == "leaf" && w.size() >= 3) {
            if (nodes.count(w[1])) Fail("defined twice: " + w[1]);
            Node n;
            n.leaf = true;
            n.line = g_line;
            n.flags = Number(w[2]);
            if (n.flags > 0xF) Fail("leaf flags are 0x1 to 0x8");
            for (std::size_t i = 3; i < w.size(); ++i) n.dus.push_back(DuEntry(w[i]));
            if (n.dus.empty()) Fail("a leaf blames at least one DU (ANY for none)");
            nodes[w[1]] = n;
            order.push_back(w[1]);
        } else if (w[0] == "node" && w.size() == 2) {
            if (nodes.count(w[1])) Fail("defined twice: " + w[1]);
            Node n;
            n.line = g_line;
            nodes[w[1]] = n;
            order.push_back(w[1]);
            current = w[1];
        } else if (w[0] == "root" && w.size() == 5) {
            // The line expands to every combination of its three lists. One error with "*" for
            // both paths becomes 9 * 16 = 144 root branches, all leading to the same target.
            for (const std::string& id : Split(w[1], ',')) {
                for (std::uint32_t rp : ReceivePatterns(w[2])) {
                    for (std::uint32_t ep : ErrorPatterns(w[3])) {
                        Branch b;
                        b.id = ErrorId(id);
                        if (b.id == 0) Fail("a root branch names an error");
                        b.rp = rp;
                        b.ep = ep;
                        b.next = w[4];
                        b.line = g_line;
                        roots.push_back(b);
                    }
                }
            }
        } else {
            Fail("expected: leaf <name> <flags> <du>... | node <name> | root <errors> <receive paths> <error paths> <next>");
        }
    }
    std::stable_sort(roots.begin(), roots.end(), [](const Branch& a, const Branch& b) { return a.id < b.id; });

    // Place the nodes after the root branches.
    std::map<std::string, std::uint32_t> offset;
    // Offsets count from word 0 of the array. With three root branches the first node lies at 1 +
    // 2 * 3 = 7.
    std::uint32_t at = 1 + 2 * static_cast<std::uint32_t>(roots.size());
    for (const std::string& name : order) {
        const Node& n = nodes[name];
        g_line = n.line;
        if (!n.leaf && n.branches.empty()) Fail("node " + name + " has no branches");
        offset[name] = at;
        // These sizes must match what the writing loop below pushes, or every later offset is
        // wrong. A leaf with two DUs takes 4 words, an inner node with three branches takes 7.
        at += n.leaf ? 2 + static_cast<std::uint32_t>(n.dus.size()) : 1 + 2 * static_cast<std::uint32_t>(n.branches.size());
    }
    std::vector<std::uint32_t> out;
    // Used for root and inner branches alike, and only after all offsets are known, which is what
    // allows forward references.
    auto branchWords = [&](const Branch& b) {
        g_line = b.line;
        const auto it = offset.find(b.next);
        if (it == offset.end()) Fail("no node or leaf named " + b.next);
        if (b.id == 0 && !nodes[b.next].leaf) Fail("an end branch leads to a leaf");
        // For example, id 5 with receive path 10 and error path 0x22 gives 0x220A0005.
        out.push_back(b.id | b.rp << 16 | b.ep << 24);
        out.push_back(it->second);
    };
    out.push_back(static_cast<std::uint32_t>(roots.size()));
    for (const Branch& b : roots) branchWords(b);
    for (const std::string& name : order) {
        const Node& n = nodes[name];
        if (n.leaf) {
            // The top bit tells a leaf from an inner node, whose first word is a plain branch
            // count; two DUs give 0x80000002.
            out.push_back(0x80000000u + static_cast<std::uint32_t>(n.dus.size()));
            out.push_back(n.flags);
            for (std::uint32_t d : n.dus) out.push_back(d);
        } else {
            out.push_back(static_cast<std::uint32_t>(n.branches.size()));
            for (const Branch& b : n.branches) branchWords(b);
        }
    }

    std::ofstream o(argv[2]);
    o << "// Generated by fhpatgen from fhpatterns.txt; edit that file instead.\n"
         "#include \"src/mon/fh/fhsyn.h\"\n\n"
         "const ULONG kFhPatternWords[] = {\n";
    for (std::size_t i = 0; i < out.size(); ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X,", out[i]);
        // Eight words go on a line, and the last word ends its line even when that line is short.
        o << (i % 8 == 0 ? "    " : " ") << buf << (i % 8 == 7 || i + 1 == out.size() ? "\n" : "");
    }
    o << "};\nconst ULONG kFhPatternWordCount = " << out.size() << ";\n";
    return o ? 0 : 1;
}
