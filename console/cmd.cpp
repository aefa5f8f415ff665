/*
 * Reads command lines from a console channel, splits them into words and runs them from a command
 * table. cmd_readline takes one of two paths: a simple reader, used without an editor or while
 * IPCFG is active, and a line editor with cursor keys and completion. The simple reader recalls
 * lines from the CmdLine history, the line editor from a separate ring of texts. cmd_dispatch does
 * not use the words found while reading; it splits the uncut copy of the line again, one command
 * at a time. Nearly all state lives in the CmdEditor that cmd_init sets up, while the CR flags are
 * shared per input channel.
 */
#include "console/cmd.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "console/ipcfg.h"
#include "console/tty.h"
#include "platform/console_channels.h"

namespace {

constexpr char kBell = 7;
constexpr char kEsc = 27;
constexpr int kEscMax = 8;
// Completion stops short of the limit: a name and a blank must still fit.
constexpr int kCompleteLimit = CMD_LINE_MAX - 3;
constexpr int kListWidth = 78;

// Input channels whose last line ended on a CR.
std::atomic<bool> g_after_cr[CHAN_COUNT];

// The range 9 to 13 is TAB, LF, VT, FF and CR. cmd_tokenize splits at all of these, but SplitArgs
// uses IsArgBlank and so splits only at blanks and TABs.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsArgBlank(char c) { return c == ' ' || c == '\t'; }

// Echo; a negative channel is skipped.
void Put(int ch, char c) {
  if (ch >= 0) chan_out_putc(ch, c);
}
// A negative channel writes nothing, which lets cmd_parse_input run the whole editor without echo.
void Write(int ch, const char* s, int n) {
  if (ch < 0 || n <= 0) return;
  if (n == 1) {
    chan_out_putc(ch, s[0]);
    return;
  }
  chan_out_write(ch, s, n);
}
void Write(int ch, std::string_view s) { Write(ch, s.data(), static_cast<int>(s.size())); }
// Goes out in pieces of at most 256, so any n works with the small buffer: 600 becomes 256, 256
// and 88.
void Repeat(int ch, char c, int n) {
  if (ch < 0 || n <= 0) return;
  char buf[256];
  while (n > 0) {
    const int k = std::min(n, static_cast<int>(sizeof buf));
    std::memset(buf, c, static_cast<std::size_t>(k));
    Write(ch, buf, k);
    n -= k;
  }
}

// A copy whose word pointers point into its own text.
void CopyLine(CmdLine* dst, const CmdLine* src) {
  if (dst == src) return;
  std::memcpy(dst->line, src->line, sizeof dst->line);
  std::memcpy(dst->copy, src->copy, sizeof dst->copy);
  dst->count = src->count;
  dst->len = src->len;
  const char* end = src->line + sizeof src->line;
  for (int i = 0; i < CMD_MAX_WORDS; ++i) {
    const char* w = src->words[i];
    // A pointer into the source text keeps its offset. A null or foreign one is set to the last
    // byte of the line, which is made NUL below, so it reads as an empty word.
    dst->words[i] = (w && w >= src->line && w < end) ? dst->line + (w - src->line) : dst->line + CMD_LINE_MAX;
  }
  dst->line[CMD_LINE_MAX] = '\0';
}

// cmd_init leaves session_line at -1, which turns this check off.
bool SessionMoved(const CmdEditor* e, int in) { return e && e->session_line >= 0 && chan_in_get_line(in) != e->session_line; }

// One key for the editor: the look-ahead first.
int EditorGetc(CmdEditor* e, char* out) {
  // A look-ahead key is handed out once and bypasses cmd_getc, so it neither meets nor clears the
  // CR flag.
  if (e->lookahead_set) {
    e->lookahead_set = 0;
    *out = e->lookahead;
    return 0;
  }
  return cmd_getc(e->in_channel, out);
}

// Waits for a key as the readers do: 0 and the key, or a negative result.
int WaitKey(CmdEditor* e, int in, int timeout, int* idle, char* out, bool editor_keys) {
  for (;;) {
    // Checked before each read, so that no key is taken from a channel that has moved to another
    // line.
    if (SessionMoved(e, in)) return CMD_READ_LINE_MOVED;
    const int r = editor_keys ? EditorGetc(e, out) : cmd_getc(in, out);
    if (r == 0) {
      *idle = tty_ticks();
      return 0;
    }
    // Any other non-zero result counts as no key yet. Since *idle restarts with each key, the
    // timeout measures the silence between keys and not the time spent on the line.
    if (r == -2) return CMD_READ_CLOSED;
    if (timeout != CMD_NO_TIMEOUT && tty_timed_out(*idle, timeout)) return CMD_READ_IDLE;
    sleep_ms(1);
  }
}

// ---------------------------------------------------------------- simple mode

struct Walk {
  // An arrow key arrives as three keys, so its progress is kept here between reads; A and B move
  // through the history only when both esc and bracket are set.
  bool esc = false;
  bool bracket = false;
  bool walking = false;
  int back = 0;  // steps back from the newest entry
};

// hist_index is the slot of the newest entry, not the next free one, so the first line is stored
// without advancing it. A line equal to the newest is not stored again, and in a full history the
// oldest entry is overwritten.
void EnterHistory(CmdEditor* e, const CmdLine* line) {
  if (!e || e->hist_capacity <= 0 || !e->hist) return;
  if (e->hist_count == 0) {
    CopyLine(&e->hist[e->hist_index], line);
    e->hist_count = 1;
    return;
  }
  if (std::strcmp(e->hist[e->hist_index].copy, line->copy) == 0) return;
  e->hist_index = (e->hist_index + 1) % e->hist_capacity;
  CopyLine(&e->hist[e->hist_index], line);
  if (e->hist_count < e->hist_capacity) ++e->hist_count;
}

// Shows the history entry `back` steps behind the newest in place of the
// text typed so far.
void ShowEntry(CmdEditor* e, int out, CmdLine* line, int* pos, int back) {
  // Adding the capacity keeps the dividend from going negative: with 10 slots, the newest in slot
  // 2 and back at 4, the entry is in slot 8.
  const CmdLine& entry = e->hist[(e->hist_index - back + e->hist_capacity) % e->hist_capacity];
  if (std::strcmp(entry.copy, line->copy) == 0) return;
  const int old_len = *pos;
  const int new_len = static_cast<int>(std::strlen(entry.copy));
  const int prompt_len = e->prompt ? static_cast<int>(std::strlen(e->prompt)) : 0;
  // From 80 columns on, the text may have wrapped, and backspaces cannot be relied on to climb to
  // the row above, so the line is drawn afresh on a new row.
  if (prompt_len + old_len >= 80) {
    Write(out, "\n\r");
    if (e->prompt) Write(out, e->prompt);
    Write(out, entry.copy, new_len);
  } else {
    Repeat(out, '\b', old_len);
    Write(out, entry.copy, new_len);
    // Blanks cover the tail of a longer old text: going from 9 to 5 characters takes four blanks
    // and four backspaces.
    if (old_len > new_len) {
      Repeat(out, ' ', old_len - new_len);
      Repeat(out, '\b', old_len - new_len);
    }
  }
  CopyLine(line, &entry);
  // The entry's own line was cut into words by NULs, so the text to go on typing in has to come
  // from its uncut copy.
  std::memcpy(line->line, line->copy, sizeof line->line);
  line->len = new_len;
  *pos = new_len;
}

void ClearTyped(int out, CmdLine* line, int* pos) {
  Repeat(out, '\b', *pos);
  Repeat(out, ' ', *pos);
  Repeat(out, '\b', *pos);
  *pos = 0;
  line->copy[0] = '\0';
  line->len = 0;
}

// Edits only at the end of the line. Two texts grow side by side: line->line holds the keys,
// folded if lower is set, and line->copy holds them as typed but without leading blanks. The copy
// serves ShowEntry's comparison until cmd_tokenize overwrites it with line->line.
int SimpleRead(int out, int in, int mask, int lower, CmdLine* line, int timeout, CmdEditor* e) {
  const bool menu = IPCFG_IsActive() != 0;
  int idle = tty_ticks();
  int pos = 0;
  Walk walk;
  for (;;) {
    char c = 0;
    // Keys come straight from in, because cmd_readline has not set the editor's in_channel on this
    // path.
    const int r = WaitKey(e, in, timeout, &idle, &c, false);
    if (r != 0) return r;
    if (c == '\t') continue;
    if (e) {
      if (c == kEsc) {
        walk.esc = true;
        continue;
      }
      if (c == '[' && walk.esc) {
        walk.bracket = true;
        continue;
      }
      // The letter ends the sequence whatever it is. ESC followed by x therefore types an x, while
      // the left and right arrows are swallowed, as there is no cursor to move.
      if (walk.esc || walk.bracket) {
        const bool both = walk.esc && walk.bracket;
        walk.esc = walk.bracket = false;
        if (c == 'C' || c == 'D') continue;
        if (both && (c == 'A' || c == 'B') && e->hist_count > 0) {
          if (c == 'A') {
            // The first Up shows the newest entry, the next ones go back a step each. With three
            // entries the fourth Up clears the line, and the fifth starts at the newest again.
            if (!walk.walking) {
              walk.walking = true;
              walk.back = 0;
            } else if (++walk.back >= e->hist_count) {
              // Past the oldest: back to an empty line, the walk afresh.
              walk.walking = false;
              ClearTyped(out, line, &pos);
              continue;
            }
          } else {
            // Down goes round: with three entries back runs 2, 1, 0 and then 2 again. Without a
            // walk under way it shows the newest entry.
            walk.back = walk.walking ? (walk.back + e->hist_count - 1) % e->hist_count : 0;
            walk.walking = true;
          }
          ShowEntry(e, out, line, &pos, walk.back);
          continue;
        }
        if (both && (c == 'A' || c == 'B')) continue;
      }
      // A key that gets this far ends the walk, so the next Up starts from the newest entry.
      walk.walking = false;
    }
    if (c == '\r' || c == '\n') {
      if (menu && IPCFG_State() == IPCFG_STATE_NO_ENTER) continue;
      if (c == '\r') cmd_note_cr(in);
      if (!menu) Write(out, "\n\r");
      line->line[pos] = '\0';
      cmd_tokenize(line);
      if (line->count == 0 || !e) return 0;
      // Must follow cmd_tokenize, which writes the copy that EnterHistory compares and ShowEntry
      // later displays.
      EnterHistory(e, line);
      return 0;
    }
    if (c == '\b') {
      if (pos > 0) {
        Write(out, "\b \b");
        // The copy can be shorter than the line, since leading blanks are left out of it: after
        // two blanks pos is 2 and len is 0.
        if (line->len > 0) line->copy[--line->len] = '\0';
        --pos;
      }
      continue;
    }
    char echo = c;
    // A masked key shows as a star and skips the menu's filter. A blank is shown as it is even
    // under a mask, and in the menu it still has to pass the filter.
    if (mask && c != ' ') {
      echo = '*';
    } else if (menu && IPCFG_FilterKey(c) != 1) {
      continue;
    }
    if (!(c == ' ' && line->len == 0) && line->len < CMD_LINE_MAX) {
      line->copy[line->len++] = c;
      line->copy[line->len] = '\0';
    }
    Put(out, echo);
    if (lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    line->line[pos++] = c;
    // A full line ends without waiting for Enter. With an editor it is split and entered in the
    // history, though cmd_dispatch refuses a line of this length; without one it is returned
    // unsplit, with count still 0.
    if (pos >= CMD_LINE_MAX) {
      line->line[pos] = '\0';
      if (!e) return 0;
      cmd_tokenize(line);
      if (line->count > 0) EnterHistory(e, line);
      return 0;
    }
  }
}

// ---------------------------------------------------------------- editor

void RingInit(CmdEditor* e) {
  // Has to run before the ring is used, since Store writes through the entry pointers set here. An
  // empty text marks a slot with no line in it, and the cursor at -1 makes Older and Newer ring
  // the bell until a first line has ended.
  for (int i = 0; i < CMD_RING_SIZE; ++i) {
    e->ring_entry[i] = e->ring_text[i];
    e->ring_text[i][0] = '\0';
  }
  e->ring_high = 0;
  e->ring_write = 0;
  e->ring_cursor = -1;
  e->ring_stored = 0;
  e->ring_ready = 1;
}

// Holds the text being edited and keeps the terminal in step with it: 0 <= cur <= len <=
// CMD_LINE_MAX, and after each operation the terminal's cursor stands at cur. The text has no
// terminator while it is edited, so len is the only measure of it.
struct Edit {
  CmdEditor* e;
  char* text;
  int cur = 0;
  int len = 0;
  bool insert = true;
  int out() const { return e->out_channel; }

  void Bell() { Put(out(), kBell); }
  void Back(int n) { Repeat(out(), '\b', n); }
  void Home() {
    Back(cur);
    cur = 0;
  }
  void Left() {
    if (cur > 0) {
      Put(out(), '\b');
      --cur;
    }
  }
  void Right() {
    // Printing the character already there moves the terminal's cursor right without an escape
    // sequence.
    if (cur < len) Put(out(), text[cur++]);
  }
  void End() {
    Write(out(), text + cur, len - cur);
    cur = len;
  }
  // The shorter tail is written again, a blank covers the old last character, and the cursor
  // returns. For abcd with cur at 1, that is cd, one blank and three backspaces.
  void DeleteUnder() {
    if (cur >= len) return;
    std::memmove(text + cur, text + cur + 1, static_cast<std::size_t>(len - cur - 1));
    --len;
    Write(out(), text + cur, len - cur);
    Put(out(), ' ');
    Back(len - cur + 1);
  }
  void DeleteBefore() {
    if (cur == 0) return;
    Put(out(), '\b');
    --cur;
    std::memmove(text + cur, text + cur + 1, static_cast<std::size_t>(len - cur - 1));
    --len;
    Write(out(), text + cur, len - cur);
    Put(out(), ' ');
    Back(len - cur + 1);
  }
  void KillToEnd() {
    Repeat(out(), ' ', len - cur);
    Back(len - cur);
    len = cur;
  }
  void EraseAll() {
    Home();
    Repeat(out(), ' ', len);
    Back(len);
    len = 0;
  }
  void Replace(const char* s) {
    EraseAll();
    const int n = static_cast<int>(std::min(std::strlen(s), static_cast<std::size_t>(CMD_LINE_MAX)));
    std::memcpy(text, s, static_cast<std::size_t>(n));
    len = cur = n;
    Write(out(), text, n);
  }
  void Type(char c) {
    if (insert) {
      if (len >= CMD_LINE_MAX) return Bell();
      // The tail moves up and is redrawn from the new character on: typing b into ac at 1 writes
      // bc, then steps back once.
      std::memmove(text + cur + 1, text + cur, static_cast<std::size_t>(len - cur));
      text[cur] = c;
      ++len;
      Write(out(), text + cur, len - cur);
      ++cur;
      Back(len - cur);
      return;
    }
    // Overwriting lengthens the line only at its end, so a full line can still be changed in the
    // middle, where insert mode would ring the bell.
    if (cur == len && len >= CMD_LINE_MAX) return Bell();
    text[cur] = c;
    if (cur == len) ++len;
    Put(out(), c);
    ++cur;
  }
  void Older() {
    CmdEditor& r = *e;
    if (r.ring_cursor < 0) return Bell();
    int c = r.ring_cursor - 1;
    if (c < 0) {
      // Below the first slot the ring goes on at its end only once it has
      // gone round; before that the first slot is the oldest line.
      if (r.ring_stored < CMD_RING_SIZE) return Bell();
      c = r.ring_high;
    }
    // The write slot stands for the new, empty line, so the walk back ends before it. After three
    // lines it is slot 3: Older shows slots 2, 1 and 0, then rings.
    if (c == r.ring_write) return Bell();
    r.ring_cursor = c;
    Replace(r.ring_entry[c]);
  }
  void Newer() {
    CmdEditor& r = *e;
    if (r.ring_cursor < 0 || r.ring_cursor == r.ring_write) return Bell();
    // The write position, just past the newest line, is reached before the
    // ring wraps to its first slot.
    int c = r.ring_cursor + 1;
    // With three lines stored, ring_high is 2 and ring_write is 3. One step on from slot 2 gives
    // 3, which is above ring_high but is the write slot, so the line goes empty instead of jumping
    // to slot 0.
    if (c != r.ring_write && c > r.ring_high) c = 0;
    r.ring_cursor = c;
    Replace(c == r.ring_write ? "" : r.ring_entry[c]);
  }
  void Complete();
  // ring_stored goes on counting past the size of the ring; Older and the listing compare the two
  // to tell whether it has gone round. Empty lines and lines starting with ! are not stored, but
  // the cursor returns to the write slot after those too.
  void Store() {
    CmdEditor& r = *e;
    if (len > 0 && text[0] != '!') {
      std::memcpy(r.ring_entry[r.ring_write], text, static_cast<std::size_t>(len));
      r.ring_entry[r.ring_write][len] = '\0';
      r.ring_high = std::max(r.ring_high, r.ring_write);
      r.ring_write = (r.ring_write + 1) % CMD_RING_SIZE;
      ++r.ring_stored;
    }
    r.ring_cursor = r.ring_write;
  }
};

void Edit::Complete() {
  if (cur < len) return Bell();
  char work[CMD_LINE_MAX + 1];
  // Splitting writes NULs into its text, so it works on a copy and leaves the line whole.
  std::memcpy(work, text, static_cast<std::size_t>(len));
  work[len] = '\0';
  char* words[CMD_MAX_WORDS];
  const int count = cmd_split_args(e, work, words);
  const char last = len > 0 ? text[len - 1] : '\0';
  const char* cands[CMD_COMPLETE_CAPACITY];
  const int n = cmd_complete(e, count, words, last, CMD_COMPLETE_CAPACITY, cands);
  // After a blank, or on an empty line, a new word is being started, so there is nothing typed to
  // match and wlen is 0.
  const bool at_word = count > 0 && !IsArgBlank(last);
  const char* word = at_word ? words[count - 1] : "";
  const int wlen = static_cast<int>(std::strlen(word));
  // Adds all of s or nothing: if it would pass the limit, the bell rings and the line stays as it
  // was.
  const auto append = [&](const char* s, int k) {
    if (len + k > kCompleteLimit) {
      Bell();
      return false;
    }
    std::memcpy(text + len, s, static_cast<std::size_t>(k));
    Write(out(), s, k);
    len += k;
    cur = len;
    return true;
  };
  if (n <= 0) {
    // Only the command name rings when nothing matches; for arguments the key does nothing.
    if (count <= 1) Bell();
    return;
  }
  if (n == 1) {
    const int nl = static_cast<int>(std::strlen(cands[0]));
    // For ve and the single candidate ver, this adds r and a blank. A candidate shorter than the
    // typed word, such as ver for ver.x, adds nothing.
    if (nl >= wlen && append(cands[0] + wlen, nl - wlen)) append(" ", 1);
    return;
  }
  // The beginning all candidates share.
  int common = static_cast<int>(std::strlen(cands[0]));
  // common only shrinks as the candidates are compared. With b typed, board and bdissue bring it
  // to 1, which is no longer than the word, so they are listed instead.
  for (int i = 1; i < n; ++i) {
    int k = 0;
    while (k < common && cands[i][k] && cands[i][k] == cands[0][k]) ++k;
    common = k;
  }
  if (common > wlen) {
    // The bell after a successful extension tells the user that several candidates remain.
    if (append(cands[0] + wlen, common - wlen)) Bell();
    return;
  }
  Write(out(), "\n\r  ");
  int column = 2;
  for (int i = 0; i < n; ++i) {
    const int nl = static_cast<int>(std::strlen(cands[i]));
    // The blank before the name counts too, and column starts at 2 for the indent.
    if (i > 0 && column + 1 + nl > kListWidth) {
      Write(out(), "\n\r  ");
      column = 2;
    } else if (i > 0) {
      Put(out(), ' ');
      ++column;
    }
    Write(out(), cands[i], nl);
    column += nl;
  }
  Write(out(), "\n\r");
  if (e->prompt) Write(out(), e->prompt);
  // Completion runs only with the cursor at the end, so writing the whole text puts it back in
  // place.
  Write(out(), text, len);
}

}  // namespace

// ---------------------------------------------------------------- keys

int cmd_getc(int in_channel, char* out) {
  for (;;) {
    const int r = chan_in_getc(in_channel, out);
    if (r != 0 || in_channel < 0 || in_channel >= CHAN_COUNT) return r;
    // Swallows the LF or NUL that may follow a CR, so that CR LF ends one line and not two. Any
    // key clears the flag, so just the very next one can be dropped. A read without a key returned
    // above and left the flag set, so the LF may also arrive during a later read.
    if (g_after_cr[in_channel].exchange(false) && (*out == '\n' || *out == '\0')) continue;
    return r;
  }
}

void cmd_note_cr(int in_channel) {
  if (in_channel >= 0 && in_channel < CHAN_COUNT) g_after_cr[in_channel].store(true);
}

// ---------------------------------------------------------------- reading

int cmd_readline(int out_channel, int in_channel, int mask, int lower, CmdLine* line, int timeout,
                 CmdEditor* editor) {
  if (!line) return CMD_READ_CANCELLED;
  for (auto& w : line->words) w = nullptr;
  line->count = 0;
  line->line[0] = '\0';
  line->copy[0] = '\0';
  line->len = 0;
  // An active IPCFG menu forces the simple reader even when there is an editor, and the editor's
  // channel fields then keep their earlier values.
  if (!editor || IPCFG_IsActive()) return SimpleRead(out_channel, in_channel, mask, lower, line, timeout, editor);
  // cmd_edit_line takes its settings from the editor. The channels stay set after the line is
  // read, and cmd_dispatch uses them for its messages and its interrupt check.
  editor->out_channel = out_channel;
  editor->in_channel = in_channel;
  editor->timeout = timeout;
  editor->lower = lower;
  editor->mask = mask;
  const int n = cmd_edit_line(editor, line->line);
  if (n < 0) return n;
  line->line[n] = '\0';
  if (n == 0) {
    // Makes each word of an empty line read as an empty string; after a negative result the words
    // stay null.
    for (auto& w : line->words) w = line->line;
    return 0;
  }
  cmd_tokenize(line);
  return 0;
}

namespace {

// The editor's state for one line, fed one key at a time.
struct EditKeys {
  Edit ed;
  int esc = 0;  // 0 none, 1 after ESC, 2 inside a sequence
  char seq[kEscMax] = {};
  int seq_len = 0;

  // kMore while the line goes on; else its length or CMD_READ_CANCELLED.
  static constexpr int kMore = -100;
  int Feed(char c) {
    CmdEditor* editor = ed.e;
    char* text = ed.text;
    if (esc == 1) {
      // Terminals send arrows as ESC [ A or, in application mode, as ESC O A.
      if (c == '[' || c == 'O') {
        esc = 2;
        seq_len = 0;
      } else {
        esc = 0;
        ed.Type(kEsc);
      }
      return kMore;
    }
    if (esc == 2) {
      // A final letter acts whatever was collected before it, so ESC [ 1 ; 5 C moves right just as
      // ESC [ C does.
      switch (c) {
        case 'A': esc = 0; ed.Older(); return kMore;
        case 'B': esc = 0; ed.Newer(); return kMore;
        case 'C': esc = 0; ed.Right(); return kMore;
        case 'D': esc = 0; ed.Left(); return kMore;
        case 'F': esc = 0; ed.End(); return kMore;
        case 'H': esc = 0; ed.Home(); return kMore;
        case '~':
          esc = 0;
          // ESC [ 3 ~ is the Delete key; other numbered keys are swallowed.
          if (seq_len == 1 && seq[0] == '3') ed.DeleteUnder();
          return kMore;
        default:
          if (seq_len >= kEscMax) esc = 0;  // too long: dropped
          else seq[seq_len++] = c;
          return kMore;
      }
    }
    // char may be signed, in which case byte 255 would be -1 and miss its case without the cast.
    switch (static_cast<unsigned char>(c)) {
      case '\r':
      case '\n': {
        if (c == '\r') cmd_note_cr(editor->in_channel);
        Write(ed.out(), "\n\r");
        text[ed.len] = '\0';
        // Stored before the folding below, so that a recalled line keeps the case it was typed in.
        ed.Store();
        if (editor->lower)
          for (int i = 0; i < ed.len; ++i) text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        return ed.len;
      }
      case 1: ed.Home(); break;
      case 2: ed.Left(); break;
      case 3:
        text[0] = '\0';
        return CMD_READ_CANCELLED;
      case 4: ed.DeleteUnder(); break;
      case 5: ed.End(); break;
      case 6: ed.Right(); break;
      case 8:
      case 127:
      case 255: ed.DeleteBefore(); break;
      case '\t': ed.Complete(); break;
      case 11: ed.KillToEnd(); break;
      case 14: ed.Newer(); break;
      case 15: ed.insert = !ed.insert; break;
      case 16: ed.Older(); break;
      case 21:
      case 24: ed.EraseAll(); break;
      case kEsc: esc = 1; break;
      default: ed.Type(c); break;
    }
    return kMore;
  }
};

}  // namespace

// text needs room for CMD_LINE_MAX characters and a NUL. It is terminated when a line ends or is
// cancelled, but not when the wait for a key fails, so read it only after a result of 0 or more.
int cmd_edit_line(CmdEditor* editor, char* text) {
  if (!editor || !text) return CMD_READ_CANCELLED;
  if (!editor->ring_ready) RingInit(editor);
  EditKeys keys{Edit{editor, text}};
  int idle = tty_ticks();
  for (;;) {
    char c = 0;
    const int r = WaitKey(editor, editor->in_channel, editor->timeout, &idle, &c, true);
    if (r != 0) return r;
    const int done = keys.Feed(c);
    if (done != EditKeys::kMore) return done;
  }
}

// Feeds the bytes as keys through editing, splitting and dispatch, and returns how many lines got
// that far. The editor and the line are static: the ring carries over from call to call, and calls
// must not overlap.
int cmd_parse_input(const std::uint8_t* data, std::size_t size) {
  static const CmdEntry kRows[] = {
      {"ver", -1, -1, [](CmdLine*) { return 0; }, "", "", nullptr},
      {"board", -1, -1, [](CmdLine*) { return 0; }, "", "", nullptr},
      {"bdissue", -1, -1, [](CmdLine*) { return 0; }, "", "", nullptr},
  };
  // The braces zero the new editor, which matters because cmd_init frees the prompt and history
  // pointers it finds.
  static CmdEditor* editor = [] {
    auto* e = new CmdEditor{};
    cmd_init(e, "> ", 10, std::begin(kRows), std::end(kRows));
    return e;
  }();
  // Nothing is echoed and no channel is read.
  editor->out_channel = -1;
  editor->in_channel = -1;
  // The first byte picks the folding and is still fed as a key afterwards.
  editor->lower = size > 0 && (data[0] & 1);
  if (!editor->ring_ready) RingInit(editor);
  static CmdLine line;
  int lines = 0;
  std::size_t i = 0;
  while (i < size) {
    EditKeys keys{Edit{editor, line.line}};
    int done = EditKeys::kMore;
    // The step to the next byte also happens after the key that ends a line, so the next line
    // starts behind it. No CR flag applies here: a CR LF pair ends two lines, the second one empty
    // but counted.
    for (; i < size && done == EditKeys::kMore; ++i) done = keys.Feed(static_cast<char>(data[i]));
    // Input that runs out in the middle of a line still counts as a line; Feed has not terminated
    // it, so that is done here.
    if (done == EditKeys::kMore) {
      line.line[keys.ed.len] = '\0';
    } else if (done < 0) {
      continue;
    }
    cmd_tokenize(&line);
    cmd_dispatch(editor, &line);
    ++lines;
  }
  return lines;
}

// ---------------------------------------------------------------- words

int cmd_tokenize(CmdLine* line) {
  if (!line) return 0;
  // Bounds the strlen below even if the caller left the text without a terminator.
  line->line[CMD_LINE_MAX] = '\0';
  const std::size_t n = std::strlen(line->line);
  // Must come before the loop cuts the line with NULs. For " ver  x" the words are ver and x,
  // while copy keeps all 7 characters for cmd_dispatch.
  std::memcpy(line->copy, line->line, n + 1);
  line->len = static_cast<int>(n);
  char* p = line->line;
  char* end = line->line + n;
  int count = 0;
  while (count < CMD_MAX_WORDS) {
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;
    line->words[count++] = p;
    while (p < end && !IsBlank(*p)) ++p;
    if (p < end) *p++ = '\0';
  }
  // Unused words point at the final NUL, so reading past count yields an empty string and not a
  // stale pointer.
  for (int i = count; i < CMD_MAX_WORDS; ++i) line->words[i] = end;
  line->count = count;
  return count;
}

namespace {
// Splits at blanks and TABs; *too_many when a 21st word begins, or the text
// ends in a blank after its 20th word.
int SplitArgs(char* text, char** words, bool* too_many) {
  int count = 0;
  char* p = text;
  *too_many = false;
  while (*p) {
    while (*p && IsArgBlank(*p)) ++p;
    if (!*p) break;
    if (count == CMD_MAX_WORDS) {
      *too_many = true;
      break;
    }
    words[count++] = p;
    while (*p && !IsArgBlank(*p)) ++p;
    if (*p) {
      *p++ = '\0';
      if (count == CMD_MAX_WORDS && (*p == '\0' || IsArgBlank(*p))) {
        *too_many = true;
        break;
      }
    }
  }
  return count;
}
}  // namespace

// Words beyond the limit are dropped without notice, and the entries of words past the returned
// count are not set.
int cmd_split_args(CmdEditor* /*editor*/, char* text, char** words) {
  if (!text || !words) return 0;
  bool too_many = false;
  return SplitArgs(text, words, &too_many);
}

// ---------------------------------------------------------------- table

const CmdEntry* cmd_lookup(CmdEditor* editor, const char* word) {
  if (!editor || !word || !editor->table_begin) return nullptr;
  // Only the part before a dot selects the command, so ver.x finds ver.
  const char* dot = std::strchr(word, '.');
  const std::size_t n = dot ? static_cast<std::size_t>(dot - word) : std::strlen(word);
  const CmdEntry* found = nullptr;
  int matches = 0;
  for (const CmdEntry* r = editor->table_begin; r != editor->table_end; ++r) {
    if (!r->name) continue;
    // A full match wins at once, even if the word also begins other names. Otherwise the beginning
    // has to be unique: bo finds board, but b fits both board and bdissue and gives null.
    if (std::strlen(r->name) == n && std::strncmp(r->name, word, n) == 0) return r;
    if (std::strncmp(r->name, word, n) == 0) {
      found = r;
      ++matches;
    }
  }
  return matches == 1 ? found : nullptr;
}

int cmd_dispatch(CmdEditor* editor, CmdLine* line) {
  if (!editor || !line || line->len <= 0 || line->copy[0] == '\0') return -1;
  const int out = editor->out_channel;
  if (line->len >= CMD_LINE_MAX) {
    Write(out, "## Command too long!\n\r");
    return -1;
  }
  // The words handed to a handler point into this buffer. They last until the next dispatch on the
  // same editor, so a handler must not start one itself while this loop is still walking the text.
  char* text = editor->dispatch_text;
  std::memcpy(text, line->copy, static_cast<std::size_t>(line->len) + 1);
  int result = 0;
  char* start = text;
  bool quoted = false;
  for (char* p = text;; ++p) {
    const char c = *p;
    if (c == '\'' && (p == text || p[-1] != '\\')) quoted = !quoted;
    // A semicolon separates commands only outside single quotes and without a backslash before it:
    // ver;board is two commands, ver 'a;b' is one. The quotes and backslashes stay in the words.
    const bool cut = c == ';' && !quoted && p != start && p[-1] != '\\';
    if (c != '\0' && !cut) continue;
    *p = '\0';
    char* words[CMD_MAX_WORDS];
    bool too_many = false;
    const int count = SplitArgs(start, words, &too_many);
    // This is only a warning; the command still runs with the words that fitted.
    if (too_many) {
      char msg[64];
      const int n = std::snprintf(msg, sizeof msg, "** Too many args (max. %d) **\n\r", CMD_MAX_WORDS);
      Write(out, msg, n);
    }
    const CmdEntry* row = count > 0 ? cmd_lookup(editor, words[0]) : nullptr;
    if (!row || !row->handler) {
      // Replaces the count so far, and later commands count up from here: a known, an unknown and
      // a known command give 1, -1, 0.
      result = -1;
    } else {
      line->count = count;
      // p stands on the NUL just written, so words past count read as empty.
      for (int i = 0; i < CMD_MAX_WORDS; ++i) line->words[i] = i < count ? words[i] : p;
      row->handler(line);
      ++result;
      // Asked only when more commands follow, because the check discards keys typed ahead.
      if (c != '\0' && cmd_check_interrupt(editor)) break;
    }
    if (c == '\0') break;
    start = p + 1;
  }
  return result;
}

void cmd_help(CmdEditor* editor, const char* name) {
  if (!editor || !editor->table_begin) return;
  const int out = editor->out_channel;
  const auto header = [&] {
    char rule[72];
    std::memset(rule, '=', 68);
    // Copies the NUL as well: 68 + 3 makes 71 of the 72 bytes.
    std::memcpy(rule + 68, "\r\n", 3);
    Write(out, rule);
    Write(out, "Command     Arguments                Description\r\n");
    Write(out, rule);
  };
  const auto row_line = [&](const CmdEntry& r) {
    char buf[256];
    const int nl = static_cast<int>(std::strlen(r.name));
    // Starts the arguments in column 12, so ver gets 9 blanks; names of 12 characters or more get
    // two.
    const int pad = nl >= 12 ? 2 : 12 - nl;
    const int n = std::snprintf(buf, sizeof buf, "%s%*s%s", r.name, pad, "", r.usage ? r.usage : "");
    // snprintf returns the length it would have needed, so a cut row is limited to the 255
    // characters actually in the buffer.
    Write(out, buf, std::min(n, static_cast<int>(sizeof buf) - 1));
  };
  if (!name) {
    header();
    for (const CmdEntry* r = editor->table_begin; r != editor->table_end; ++r)
      if (r->name) row_line(*r);
    return;
  }
  for (const CmdEntry* r = editor->table_begin; r != editor->table_end; ++r) {
    // The name must match in full here; abbreviations work only in cmd_lookup.
    if (!r->name || std::strcmp(r->name, name) != 0) continue;
    header();
    row_line(*r);
    if (r->detail) Write(out, r->detail);
    return;
  }
}

int cmd_complete(CmdEditor* editor, int count, char** words, int last, int capacity, const char** out) {
  if (capacity <= 1) return -2;
  if (!editor || !out || !editor->table_begin) return 0;
  // Leaves a slot for the closing "..." and one unused. A capacity of 10 gives at most eight names
  // and the dots, nine entries in all.
  const int room = capacity - 2;
  int n = 0;
  const auto add = [&](const char* name) {
    if (n < room) {
      out[n++] = name;
      return true;
    }
    out[n++] = "...";
    return false;
  };
  // The last character shows whether the first word is finished: ver is still a name to complete,
  // while ver and a blank asks the command's own completer for arguments.
  if (count <= 0 || (count == 1 && !IsArgBlank(static_cast<char>(last)))) {
    const char* word = count > 0 ? words[0] : "";
    const char* dot = std::strchr(word, '.');
    const std::size_t wl = dot ? static_cast<std::size_t>(dot - word) : std::strlen(word);
    for (const CmdEntry* r = editor->table_begin; r != editor->table_end; ++r)
      if (r->name && std::strncmp(r->name, word, wl) == 0 && !add(r->name)) break;
    return n;
  }
  const CmdEntry* row = cmd_lookup(editor, words[0]);
  if (!row || !row->complete) return 0;
  return row->complete(editor, count, words, last, capacity, out);
}

int cmd_check_interrupt(CmdEditor* editor) {
  if (!editor) return 0;
  char c = 0;
  // Reads until no key is waiting or a Ctrl-C turns up; the other keys read on the way are lost.
  while (cmd_getc(editor->in_channel, &c) == 0)
    if (c == 3) return 1;
  return 0;
}

// ---------------------------------------------------------------- history

void hist_printf(CmdEditor* editor, CmdPrintFn print) {
  if (!editor || !print) return;
  if (!editor->ring_ready) RingInit(editor);
  print("hist_printf!! hist_num(%d)\n", editor->ring_stored);
  if (editor->ring_stored == 0) {
    print(" no history!\n\r");
    return;
  }
  const int end = editor->ring_cursor < 0 ? 0 : editor->ring_cursor;
  if (editor->ring_stored <= CMD_RING_SIZE) {
    for (int i = 0; i < end; ++i) print("%-2d: %s\n\r", i + 1, editor->ring_entry[i]);
    return;
  }
  for (int i = 0; i < 10; ++i) {
    // Lists the ten lines before end, oldest first. Adding the ring size keeps the dividend from
    // going negative: with end at 3, the first slot is CMD_RING_SIZE - 7.
    const int slot = (end - 10 + i + CMD_RING_SIZE) % CMD_RING_SIZE;
    print("%-2d: %s\n\r", i + 1, editor->ring_entry[slot]);
  }
}

// n counts ring slots from 1. An unused slot gives 0 and leaves text alone; otherwise text needs
// room for the line and its NUL.
int hist_recall(CmdEditor* editor, int n, char* text) {
  if (!editor || !text || n < 1 || n > CMD_RING_SIZE || !editor->ring_ready) return 0;
  const char* e = editor->ring_entry[n - 1];
  const int len = static_cast<int>(std::strlen(e));
  if (len == 0) return 0;
  std::memcpy(text, e, static_cast<std::size_t>(len) + 1);
  return len;
}

int hist_recall_listed(CmdEditor* editor, int n, char* text) {
  if (!editor || !editor->ring_ready || editor->ring_stored <= CMD_RING_SIZE) return hist_recall(editor, n, text);
  if (n < 1 || n > 10) return 0;
  const int end = editor->ring_cursor < 0 ? 0 : editor->ring_cursor;
  // Turns a number from the ten-line list into a slot, with the same sum as hist_printf. With end
  // at 3, number 10 is slot 2, passed on as 3 because hist_recall counts from 1.
  return hist_recall(editor, (end - 10 + n - 1 + CMD_RING_SIZE) % CMD_RING_SIZE + 1, text);
}

void hist_reset(CmdEditor* editor) {
  if (editor) RingInit(editor);
}

// Empties the simple reader's history only; the editor's ring is emptied by hist_reset.
void cmd_hist_clear(CmdEditor* editor) {
  if (!editor || !editor->hist) return;
  for (int i = 0; i < editor->hist_capacity; ++i) {
    CmdLine& h = editor->hist[i];
    h.line[0] = h.copy[0] = '\0';
    h.count = h.len = 0;
    for (auto& w : h.words) w = h.line;
  }
  editor->hist_count = 0;
  editor->hist_index = 0;
}

// Searches from the newest entry back, so of several equal lines the newest slot is returned. -2
// means no match, -1 that there was nothing to search with.
int cmd_hist_find(CmdEditor* editor, const CmdLine* line) {
  if (!editor || !line || !editor->hist) return -1;
  for (int i = 0; i < editor->hist_count; ++i) {
    const int slot = (editor->hist_index - i + editor->hist_capacity) % editor->hist_capacity;
    if (std::strcmp(editor->hist[slot].copy, line->copy) == 0) return slot;
  }
  return -2;
}

// lead is written only after a wrap, so a caller wanting it on the first row prints it beforehand.
// At a wrap the separator is dropped. With width 20, a two-character separator and names of 8, the
// second name ends at 18 and the third wraps.
void cmd_print_columns(int out_channel, const char* const* names, int count, const char* sep, const char* lead,
                       int width) {
  if (!names || count <= 0) return;
  const int sl = sep ? static_cast<int>(std::strlen(sep)) : 0;
  int column = 0;
  for (int i = 0; i < count; ++i) {
    const int nl = static_cast<int>(std::strlen(names[i]));
    if (i > 0) {
      if (column + sl + nl > width) {
        Write(out_channel, "\n\r");
        if (lead) Write(out_channel, lead);
        column = lead ? static_cast<int>(std::strlen(lead)) : 0;
      } else if (sep) {
        Write(out_channel, sep);
        column += sl;
      }
    }
    Write(out_channel, names[i], nl);
    column += nl;
  }
  Write(out_channel, "\n\r");
}

// ---------------------------------------------------------------- set-up

signed char cmd_init(CmdEditor* editor, const char* prompt, int history, const CmdEntry* first,
                     const CmdEntry* end) {
  // The editor must be zeroed or already set up, because its old history is read and its old
  // pointers are freed below.
  if (!editor || history <= 0) return -1;
  const std::size_t plen = prompt ? std::strlen(prompt) : 0;
  char* p = static_cast<char*>(std::malloc(plen + 1));
  CmdLine* h = static_cast<CmdLine*>(std::calloc(static_cast<std::size_t>(history), sizeof(CmdLine)));
  // Both blocks are obtained before the editor is touched, so a failure leaves it as it was.
  if (!p || !h) {
    std::free(p);
    std::free(h);
    return -2;
  }
  if (plen) std::memcpy(p, prompt, plen);
  p[plen] = '\0';
  for (int i = 0; i < history; ++i)
    for (auto& w : h[i].words) w = h[i].line;
  // Keep the newest entries of a history the editor already has.
  int kept = 0;
  if (editor->hist && editor->hist_count > 0) {
    kept = std::min(editor->hist_count, history);
    for (int i = 0; i < kept; ++i) {
      // Puts the kept entries in order from slot 0, oldest first. With 4 old slots, the newest in
      // slot 1 and three kept, they come from slots 3, 0 and 1.
      const int from = (editor->hist_index - (kept - 1 - i) + editor->hist_capacity) % editor->hist_capacity;
      // A plain memcpy would leave the word pointers aimed at the old block, which is freed below.
      CopyLine(&h[i], &editor->hist[from]);
    }
  }
  // Unlike the history, the ring does not survive: its next use finds it not ready and clears it.
  editor->ring_ready = 0;
  editor->out_channel = -1;
  editor->in_channel = -2;
  editor->lookahead_set = 0;
  editor->lookahead = 0;
  editor->ring_high = 0;
  editor->ring_write = 0;
  editor->ring_cursor = -1;
  editor->ring_stored = 0;
  // The table is not copied, so it has to outlive its use by the editor.
  editor->table_begin = first;
  editor->table_end = end;
  // Freed only now, since the kept entries were copied out of the old history and prompt may be
  // the editor's own old prompt.
  std::free(editor->prompt);
  std::free(editor->hist);
  editor->prompt = p;
  editor->hist = h;
  editor->hist_capacity = history;
  editor->hist_count = kept;
  editor->hist_index = kept > 0 ? kept - 1 : 0;
  editor->session_line = -1;
  return 0;
}
