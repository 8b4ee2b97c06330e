/*
 * Turns a parsed pattern into a table-driven automaton over UTF-8 bytes. The tree is first
 * compiled to a linear program of byte ranges, splits, jumps and a final match; subset
 * construction then turns sets of program positions into numbered states. The result is a flat
 * table with 256 entries per state plus one match flag per state, where state 0 is dead. Program
 * size and state count have separate limits, and an error at any stage ends the build.
 */
#include "endpoints/dfa/automaton.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/sanitize/unicode.h"
#include "endpoints/dfa/utf8_sequences.h"

namespace quorv::endpoints::dfa {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

bool IsSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

// Emits the program so that each fragment is entered at its first instruction and left by running
// on to the index after its last. Concatenation therefore needs no glue. A branch whose target is
// not yet known is appended empty and patched once Top() gives the index; a target at the very end
// is valid because Run appends the final match there.
class Compiler {
 public:
  explicit Compiler(uint64_t size_limit) : size_limit_(size_limit) {}

  Result<Prog> Run(const Node& root) {
    if (Error err = C(root)) return Fail(err);
    insts_.push_back(Inst{});  // the final match
    // Moves the program out, so a Compiler is good for one run.
    return std::move(insts_);
  }

 private:
  uint32_t Top() const { return static_cast<uint32_t>(insts_.size()); }
  uint32_t EmptySplit() {
    Inst i;
    i.op = InstOp::kSplit;
    insts_.push_back(i);
    return Top() - 1;
  }
  uint32_t EmptyJump() {
    Inst i;
    i.op = InstOp::kJmp;
    insts_.push_back(i);
    return Top() - 1;
  }
  void SetSplit(uint32_t at, uint32_t a, uint32_t b) {
    insts_[at].split_a = a;
    insts_[at].split_b = b;
  }
  void SetJump(uint32_t at, uint32_t to) { insts_[at].to = to; }
  void Range(uint8_t lo, uint8_t hi) {
    Inst i;
    i.op = InstOp::kRange;
    i.range_start = lo;
    i.range_end = hi;
    insts_.push_back(i);
  }
  // A byte range that no byte lies in: every path through it is dead.
  void Dead() { Range(1, 0); }

  // Runs after instructions are appended, so the program can already be past the limit when the
  // error is returned.
  Error CheckSize() const {
    if (static_cast<uint64_t>(insts_.size()) * kInstSize > size_limit_) return ErrCompiledTooBig();
    return {};
  }

  Error C(const Node& n) {
    if (n.non_greedy) return ErrNoLazy();
    switch (n.kind) {
      case NodeKind::kEmptyMatch: return {};
      case NodeKind::kLiteral:
        for (char32_t r : n.runes) {
          if (n.fold_case) {
            std::vector<std::pair<char32_t, char32_t>> ranges{{r, r}};
            for (char32_t o : CaseOrbit(r)) ranges.emplace_back(o, o);
            CompileClass(ranges);
          } else {
            CompileRune(r);
          }
        }
        return CheckSize();
      case NodeKind::kClass: CompileClass(n.ranges); return {};
      // 10 is the newline, the one code point left out.
      case NodeKind::kAnyCharNotNL: CompileClass({{0, 9}, {11, kMaxRune}}); return {};
      case NodeKind::kAnyChar: CompileClass({{0, kMaxRune}}); return {};
      // The emitted instructions consume a byte, branch or match; none can test a position, so
      // assertions are refused.
      case NodeKind::kBeginLine:
      case NodeKind::kEndLine:
      case NodeKind::kBeginText:
      case NodeKind::kEndText: return ErrNoEmpty();
      case NodeKind::kWordBoundary:
      case NodeKind::kNoWordBoundary: return ErrNoWordBoundary();
      case NodeKind::kCapture: return n.subs.empty() ? Error() : C(*n.subs[0]);
      case NodeKind::kStar:
        if (Error err = Star(*n.subs[0])) return err;
        return CheckSize();
      // The body comes first and the split after it loops back, so one pass is compulsory. For a+
      // the program is 0: a, 1: split(0, 2), 2: what follows.
      case NodeKind::kPlus: {
        uint32_t p = Top();
        if (Error err = C(*n.subs[0])) return err;
        uint32_t s = EmptySplit();
        SetSplit(s, p, Top());
        return CheckSize();
      }
      case NodeKind::kQuest: {
        uint32_t s = EmptySplit();
        if (Error err = C(*n.subs[0])) return err;
        SetSplit(s, s + 1, Top());
        return CheckSize();
      }
      case NodeKind::kRepeat: {
        const Node& sub = *n.subs[0];
        // The size is checked at every copy: a large count of a large sub-pattern would otherwise grow the program
        // far past the limit before the check after the loop.
        for (int i = 0; i < n.min; ++i) {
          if (Error err = C(sub)) return err;
          if (Error err = CheckSize()) return err;
        }
        if (n.max < 0) {
          if (Error err = Star(sub)) return err;
          return CheckSize();
        }
        // Each optional copy sits behind its own split, and all these splits leave to the same
        // end. For x{2,4} with a one-instruction x: 0: x, 1: x, 2: split(3, 6), 3: x, 4: split(5,
        // 6), 5: x. The exit is known only after the last copy, hence the list.
        std::vector<uint32_t> splits;
        for (int i = n.min; i < n.max; ++i) {
          splits.push_back(EmptySplit());
          if (Error err = C(sub)) return err;
          if (Error err = CheckSize()) return err;
        }
        for (uint32_t s : splits) SetSplit(s, s + 1, Top());
        return CheckSize();
      }
      case NodeKind::kConcat:
        for (const auto& s : n.subs) {
          if (Error err = C(*s)) return err;
        }
        return {};
      // Every branch but the last gets a split before it and a jump after it. For a|b: 0: split(1,
      // 3), 1: a, 2: jump 4, 3: b. Without the jump, a would run on into b.
      case NodeKind::kAlternate: {
        if (n.subs.empty()) return {};
        std::vector<uint32_t> jumps;
        for (size_t i = 0; i + 1 < n.subs.size(); ++i) {
          uint32_t s = EmptySplit();
          if (Error err = C(*n.subs[i])) return err;
          jumps.push_back(EmptyJump());
          SetSplit(s, s + 1, Top());
        }
        if (Error err = C(*n.subs.back())) return err;
        for (uint32_t j : jumps) SetJump(j, Top());
        return CheckSize();
      }
      case NodeKind::kNoMatch: Dead(); return CheckSize();
    }
    return CheckSize();
  }

  // The split comes before the body, so zero passes are possible: x* gives 0: split(1, 3), 1: x,
  // 2: jump 0. The size check is left to the callers.
  Error Star(const Node& sub) {
    uint32_t p = EmptySplit();
    if (Error err = C(sub)) return err;
    uint32_t j = EmptyJump();
    SetJump(j, p);
    SetSplit(p, p + 1, Top());
    return {};
  }

  // Emits one single-byte range per UTF-8 byte, so U+00E9 becomes C3 then A9. A value without an
  // encoding must emit a dead range: emitting nothing would make it match the empty string.
  void CompileRune(char32_t r) {
    if (IsSurrogate(r) || r > kMaxRune) {
      Dead();
      return;
    }
    uint8_t buf[4];
    int n = sanitize::EncodeRune(r, reinterpret_cast<char*>(buf));
    for (int i = 0; i < n; ++i) Range(buf[i], buf[i]);
  }

  void CompileClass(const std::vector<std::pair<char32_t, char32_t>>& ranges) {
    // Ranges wholly inside the surrogate block have no encoding and add no alternative.
    std::vector<std::pair<char32_t, char32_t>> live;
    live.reserve(ranges.size());
    for (const auto& r : ranges) {
      if (r.first > r.second) continue;
      if (IsSurrogate(r.first) && IsSurrogate(r.second)) continue;
      live.push_back(r);
    }
    if (live.empty()) {
      Dead();
      return;
    }
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < live.size(); ++i) {
      uint32_t s = EmptySplit();
      CompileClassRange(live[i].first, live[i].second);
      jumps.push_back(EmptyJump());
      SetSplit(s, s + 1, Top());
    }
    CompileClassRange(live.back().first, live.back().second);
    for (uint32_t j : jumps) SetJump(j, Top());
  }

  // Compiles one code point range as alternatives, each a run of byte ranges. U+0080 to U+07FF,
  // for instance, fits one sequence: C2-DF, then 80-BF. Wider ranges can need several because the
  // encoded length and the allowed continuation bytes vary.
  void CompileClassRange(char32_t lo, char32_t hi) {
    SequencesOfRange(static_cast<int32_t>(lo), static_cast<int32_t>(hi), sequences_, range_stack_);
    if (sequences_.empty()) {
      Dead();
      return;
    }
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < sequences_.size(); ++i) {
      uint32_t s = EmptySplit();
      for (const ByteRange& b : sequences_[i]) Range(b.start, b.end);
      jumps.push_back(EmptyJump());
      SetSplit(s, s + 1, Top());
    }
    for (const ByteRange& b : sequences_.back()) Range(b.start, b.end);
    for (uint32_t j : jumps) SetJump(j, Top());
  }

  uint64_t size_limit_;
  Prog insts_;
  Sequences sequences_;
  RangeStack range_stack_;
};

// A set of instruction indexes that keeps the order of insertion; clearing is O(1).
class SparseSet {
 public:
  explicit SparseSet(size_t n) : dense_(n), sparse_(n) {}
  // Clear leaves old entries in sparse_, so an entry counts only if it points below size_ and
  // dense_ points back to i.
  bool Has(uint32_t i) const { return sparse_[i] < size_ && dense_[sparse_[i]] == i; }
  // The caller must check Has first. A repeated insert would store the index twice and could run
  // past the capacity, which is sized for one entry per instruction.
  void Insert(uint32_t i) {
    dense_[size_] = i;
    sparse_[i] = size_;
    ++size_;
  }
  void Clear() { size_ = 0; }
  uint32_t Size() const { return size_; }
  uint32_t At(uint32_t k) const { return dense_[k]; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  uint32_t size_ = 0;
};

// Builds the states by subset construction. A state is the ordered list of range and match
// instructions the program can be at, and its id is its index in states_. The program is held by
// reference and must outlive the builder.
class Builder {
 public:
  explicit Builder(const Prog& prog) : prog_(prog), cur_(prog.size()), next_(prog.size()) {
    states_.reserve(16);
    cache_.reserve(128);
    // Its row is all zeros, so it leads back to itself on every byte.
    states_.push_back(State{});  // dead
    // Bytes that no range of the program tells apart lead to the same state from every state: each class of them
    // is run once, by its first byte.
    std::array<bool, 257> cut{};
    // A class starts at 0, at each range's first byte and just after its last. A lone range a-z
    // (97 to 122) cuts at 0, 97 and 123, giving three classes. The extra array slot takes the cut
    // after byte 255. Cutting at 0 also ensures that a class exists before the subtraction below.
    cut[0] = true;
    for (const Inst& i : prog_) {
      if (i.op != InstOp::kRange || i.range_start > i.range_end) continue;
      cut[i.range_start] = true;
      cut[size_t{i.range_end} + 1] = true;
    }
    for (int b = 0; b < 256; ++b) {
      if (cut[b]) class_starts_.push_back(b);
      byte_class_[b] = static_cast<uint16_t>(class_starts_.size() - 1);
    }
  }

  // Works through states until no new ones appear, and fills the output tables only on success.
  // For a+ the start state 1 is {0}; on "a" it goes to state 2, {0, 2}, which matches and returns
  // to itself on "a". Other bytes lead to 0.
  Result<Automaton> Run(std::vector<uint32_t>* next_table, std::vector<uint8_t>* match) {
    cur_.Clear();
    Add(cur_, 0);
    uint32_t start = Lookup(cur_);
    std::vector<uint32_t> stack;
    std::vector<bool> pushed(states_.size(), false);
    auto push = [&](uint32_t s) {
      if (s >= pushed.size()) pushed.resize(s + 1, false);
      // State 0 needs no visit, since its row is already complete.
      if (s == 0 || pushed[s]) return;
      pushed[s] = true;
      stack.push_back(s);
    };
    push(start);
    while (!stack.empty()) {
      uint32_t s = stack.back();
      stack.pop_back();
      std::array<uint32_t, 256> by_class;
      for (size_t c = 0; c < class_starts_.size(); ++c) {
        uint32_t to = RunState(s, static_cast<uint8_t>(class_starts_[c]));
        by_class[c] = to;
        push(to);
        if (states_.size() > kStateLimit) return Fail(ErrTooManyStates());
      }
      // Written by index after the loop, because RunState can grow states_ and invalidate a
      // reference taken earlier.
      for (int b = 0; b < 256; ++b) states_[s].next[b] = by_class[byte_class_[b]];
    }
    // The entry for state s and byte b lies at s * 256 + b.
    next_table->assign(states_.size() * 256, 0);
    match->assign(states_.size(), 0);
    for (size_t i = 0; i < states_.size(); ++i) {
      std::memcpy(next_table->data() + i * 256, states_[i].next.data(), 256 * sizeof(uint32_t));
      (*match)[i] = states_[i].match ? 1 : 0;
    }
    return Automaton();
  }

  size_t NumStates() const { return states_.size(); }

 private:
  struct State {
    std::vector<uint32_t> insts;
    std::array<uint32_t, 256> next{};
    bool match = false;
  };

  // The closure of instruction i: jumps and splits are followed, matches and ranges end the walk.
  void Add(SparseSet& set, uint32_t i) {
    // An explicit stack: deep programs would overflow the thread's stack with recursion.
    work_.clear();
    work_.push_back(i);
    while (!work_.empty()) {
      uint32_t at = work_.back();
      work_.pop_back();
      // Also ends cycles made of splits and jumps alone, as in a star whose body can match empty.
      // The caller clears the set, which lets RunState merge several closures into one.
      if (set.Has(at)) continue;
      set.Insert(at);
      const Inst& inst = prog_[at];
      if (inst.op == InstOp::kJmp) {
        work_.push_back(inst.to);
      } else if (inst.op == InstOp::kSplit) {
        // split_a first: pushed last.
        work_.push_back(inst.split_b);
        work_.push_back(inst.split_a);
      }
    }
  }

  // Finds or creates the state for a closure. Splits and jumps are dropped because the closure
  // already holds what they lead to. The key keeps insertion order, so the same instructions in
  // another order form a separate state. An empty list means no path is left and gives the dead
  // state.
  uint32_t Lookup(const SparseSet& set) {
    key_insts_.clear();
    bool match = false;
    for (uint32_t k = 0; k < set.Size(); ++k) {
      uint32_t i = set.At(k);
      InstOp op = prog_[i].op;
      if (op == InstOp::kMatch || op == InstOp::kRange) {
        key_insts_.push_back(i);
        if (op == InstOp::kMatch) match = true;
      }
    }
    if (key_insts_.empty()) return 0;
    // Each index takes a fixed four bytes, so different lists cannot give the same key.
    key_buf_.assign(reinterpret_cast<const char*>(key_insts_.data()), key_insts_.size() * sizeof(uint32_t));
    auto it = cache_.find(key_buf_);
    if (it != cache_.end()) return it->second;
    auto id = static_cast<uint32_t>(states_.size());
    State st;
    st.insts = key_insts_;
    st.match = match;
    states_.push_back(std::move(st));
    cache_.emplace(key_buf_, id);
    return id;
  }

  uint32_t RunState(uint32_t s, uint8_t b) {
    next_.Clear();
    // The state's list holds only matches and ranges: no closure is needed to load it.
    for (uint32_t i : states_[s].insts) {
      const Inst& inst = prog_[i];
      // A range that accepts the byte continues at the next instruction, by the compiler's layout.
      // Match instructions have no successor and drop out.
      if (inst.op == InstOp::kRange && inst.range_start <= b && b <= inst.range_end) Add(next_, i + 1);
    }
    // Must follow the loop: Lookup may append to states_ and move the list being walked.
    return Lookup(next_);
  }

  const Prog& prog_;
  std::vector<int> class_starts_;
  std::array<uint16_t, 256> byte_class_{};
  std::vector<State> states_;
  absl::flat_hash_map<std::string, uint32_t> cache_;
  // This buffer and the two below are scratch space, kept as members so their memory is reused
  // between calls.
  std::string key_buf_;
  std::vector<uint32_t> key_insts_;
  std::vector<uint32_t> work_;
  SparseSet cur_;
  SparseSet next_;
};

}  // namespace

// The fixed errors are function-local statics, built on first use and then shared by reference.
const Error& ErrNoEmpty() {
  static const Error err = errors::NoTrace(errors::New("zero width assertions not allowed"));
  return err;
}
const Error& ErrNoWordBoundary() {
  static const Error err = errors::NoTrace(errors::New("word boundaries are not allowed"));
  return err;
}
const Error& ErrNoLazy() {
  static const Error err = errors::NoTrace(errors::New("lazy quantifiers are not allowed"));
  return err;
}
const Error& ErrCompiledTooBig() {
  static const Error err = errors::NoTrace(errors::New("too many instructions"));
  return err;
}
Error ErrTooManyStates() { return errors::NoTrace(errors::Errorf("dfa contains more than {} states", kStateLimit)); }

Result<Prog> Compile(const Node& root, uint64_t size_limit) { return Compiler(size_limit).Run(root); }

Result<Automaton> Automaton::Build(const Prog& prog, std::string orig) {
  Builder b(prog);
  Automaton a;
  // Run fills the tables through the pointers; the Automaton it returns is an empty success marker
  // and is not used.
  auto r = b.Run(&a.next_, &a.match_);
  if (!r) return Fail(r.error());
  a.num_states_ = static_cast<uint32_t>(b.NumStates());
  a.orig_ = std::move(orig);
  return a;
}

// The automaton is built from root alone, and pattern is just stored as its text. The caller must
// pass a pair that belongs together.
Result<Automaton> NewParsedWithLimit(std::string_view pattern, const Node& root, uint64_t size_limit) {
  auto prog = Compile(root, size_limit);
  if (!prog) return Fail(prog.error());
  return Automaton::Build(*prog, std::string(pattern));
}

}  // namespace quorv::endpoints::dfa
