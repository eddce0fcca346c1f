#!/usr/bin/env bash
# Keeps the shared record's writers on their floors. core/globals.h groups the record's fields
# under one header per writing floor ("// ==== written by FLOOR: ...") and names, in a line
# "// also written by: FLOOR (why), ..." above a field, any other floor that writes it as well.
# This check finds every write to a field in the program's sources and fails on one from a floor
# that neither owns the field nor is listed beside it, and on a listed floor that no longer
# writes the field. A write is an assignment, a compound assignment, ++ or --, a mutating member
# call (store(), exchange(), fetch_...(), clear(), append(), remove(), ...), << onto a list, one
# of the record's set...() functions, or a field handed out for writing: its address taken,
# bound to a non-const reference, or passed where a function of the program takes a non-const
# reference. Reads pass: comparisons, load(), uses of the value, passing by value or const.
#   record_writers_test.sh [DIR]    DIR is app/ (default: beside this script's tree)
set -uo pipefail

dir="${1:-$(cd "$(dirname "$0")/../../app" && pwd)}"
# The program's floors, from the bottom up, as layers_test.sh has them.
layers=("appplatform" "core" "vci network cloud" "shell" "qml")

source "$(dirname "$0")/../support/layers_lib.sh"

cd "$dir" || exit 2
record=core/globals.h
helpers=core/globals.cpp
if [ ! -f "$record" ] || [ ! -f "$helpers" ]; then
  echo "$dir: no $record or $helpers" >&2
  exit 2
fi

owners=$(mktemp)
setters=$(mktemp)
trap 'rm -f "$owners" "$setters"' EXIT

# The fields of the record, one line each: name, type, owning floor, the other floors listed.
awk '
  /^struct Globals[ \t]*\{/ { inside = 1; next }
  !inside { next }
  /^[ \t]*Globals[ \t]*\(/ || /^\};/ { exit }
  /^[ \t]*\/\/ ==== written by / {
    owner = $0
    sub(/.*==== written by /, "", owner)
    sub(/[^A-Za-z_].*/, "", owner)
    next
  }
  /^[ \t]*\/\/ also written by:/ {
    also = $0
    sub(/.*also written by:/, "", also)
    gsub(/\([^)]*\)/, "", also)
    gsub(/[ \t]/, "", also)
    next
  }
  /^[ \t]*\/\// || /^[ \t]*$/ { next }
  {
    line = $0
    sub(/[ \t]*(\{[^}]*\}|=[^;]*)?;.*$/, "", line)
    n = split(line, w, /[ \t]+/)
    type = line
    sub(/[ \t]+[A-Za-z_][A-Za-z0-9_]*$/, "", type)
    sub(/^[ \t]+/, "", type)
    print w[n], type, (owner == "" ? "-" : owner), (also == "" ? "-" : also)
    also = ""
  }
' "$record" >"$owners"

if [ ! -s "$owners" ]; then
  err "$record: no fields of struct Globals found"
  exit 1
fi
while read -r field _ owner also; do
  if [ "$owner" = - ]; then
    err "$record: $field stands under no \"==== written by\" header"
  elif [ "$owner" != nobody ] && [ "$(layer_rank "$owner")" -lt 0 ]; then
    err "$record: $field is written by \"$owner\", which is not a floor (${layers[*]})"
  fi
  [ "$also" = - ] && continue
  IFS=, read -ra others <<<"$also"
  for o in "${others[@]}"; do
    if [ "$(layer_rank "$o")" -lt 0 ]; then
      err "$record: $field is also written by \"$o\", which is not a floor (${layers[*]})"
    elif [ "$o" = "$owner" ]; then
      err "$record: $field lists its own floor $o as also writing it"
    fi
  done
done <"$owners"

# The record's set...() functions and the field each one writes.
awk '
  match($0, /Globals::set[A-Za-z0-9_]*\(/) { name = substr($0, RSTART + 9, RLENGTH - 10); next }
  name != "" && match($0, /[A-Za-z_][A-Za-z0-9_]*[ \t]*=[^=]/) {
    f = substr($0, RSTART, RLENGTH)
    sub(/[ \t]*=.*/, "", f)
    print name, f
    name = ""
  }
' "$helpers" >"$setters"

mapfile -t sources < <(layer_sources)
if [ "${#sources[@]}" -eq 0 ]; then
  err "$dir: no sources in the floors' folders"
  exit 1
fi

awk -v owners="$owners" -v setters="$setters" '
function blanks(n) { return n > 0 ? sprintf("%" n "s", "") : "" }

# One line with its comments and the insides of its string and character literals blanked, so
# that nothing in them is taken for code; block comments and raw strings carry over lines.
function strip(line,    out, p, c, j, rest, q, n) {
  out = ""
  while (line != "") {
    if (st == "block") {
      j = index(line, "*/")
      if (!j) return out blanks(length(line))
      out = out blanks(j + 1); line = substr(line, j + 2); st = ""; continue
    }
    if (st == "raw") {
      j = index(line, rawend)
      if (!j) return out blanks(length(line))
      out = out blanks(j + length(rawend) - 2) "\""; line = substr(line, j + length(rawend)); st = ""
      continue
    }
    p = match(line, quotes)
    if (!p) return out line
    out = out substr(line, 1, p - 1); c = substr(line, p, 1); line = substr(line, p)
    if (c == "/") {
      if (substr(line, 2, 1) == "/") return out blanks(length(line))
      if (substr(line, 2, 1) == "*") { st = "block"; out = out "  "; line = substr(line, 3); continue }
      out = out "/"; line = substr(line, 2); continue
    }
    if (c == sq && out ~ /[0-9]$/) { out = out c; line = substr(line, 2); continue }  # a digit separator
    if (c == "\"" && out ~ /(^|[^A-Za-z0-9_])(u8|u|U|L)?R$/) {
      rest = substr(line, 2); j = index(rest, "(")
      rawend = ")" substr(rest, 1, j - 1) "\""
      out = out "\"" blanks(j); line = substr(rest, j + 1); st = "raw"; continue
    }
    n = length(line)
    for (j = 2; j <= n; j++) {
      q = substr(line, j, 1)
      if (q == "\\") j++
      else if (q == c) break
    }
    if (j > n) j = n
    out = out c blanks(j - 2) c; line = substr(line, j + 1)
  }
  return out
}

function isident(ch) { return ch ~ /^[A-Za-z0-9_]$/ }
function isspace(ch) { return ch == " " || ch == "\t" || ch == "\n" || ch == "\r" }
# The position of the last character before k that is not blank (0 when none).
function back(k) { while (k > 0 && isspace(substr(text, k, 1))) k--; return k }
function fwd(k) { while (k <= tlen && isspace(substr(text, k, 1))) k++; return k }
# Where the identifier that ends at k starts.
function identstart(k) { while (k > 1 && isident(substr(text, k - 1, 1))) k--; return k }
# The matching close of the bracket at k, or 0.
function closing(k,    open, shut, d) {
  open = substr(text, k, 1); shut = open == "(" ? ")" : open == "[" ? "]" : "}"
  for (d = 0; k <= tlen; k++) {
    if (substr(text, k, 1) == open) d++
    else if (substr(text, k, 1) == shut && --d == 0) return k
  }
  return 0
}
function lineof(k,    lo, hi, mid) {
  lo = 1; hi = nlines
  while (lo < hi) { mid = int((lo + hi + 1) / 2); if (start[mid] <= k) lo = mid; else hi = mid - 1 }
  return lo
}
function notconst(s) { return s !~ /(^|[^A-Za-z0-9_])const([^A-Za-z0-9_]|$)/ }

# Pass 1: the names through which the code reaches the record, and which parameters of the
# program'"'"'s own functions are non-const references.
function declarations(    k, rest, off, name, e, args, d, i, ch, np, p) {
  rest = text; off = 0
  while (match(rest, /Globals[ \t\n]*[*&][ \t\n]*(const[ \t\n]+)?[A-Za-z_][A-Za-z0-9_]*/)) {
    k = off + RSTART
    name = substr(rest, RSTART, RLENGTH); sub(/.*[^A-Za-z0-9_]/, "", name)
    e = fwd(off + RSTART + RLENGTH)
    if ((k == 1 || !isident(substr(text, k - 1, 1))) && substr(text, e, 1) != "(" && name != "operator")
      recv[name] = 1
    off += RSTART + RLENGTH - 1; rest = substr(rest, RSTART + RLENGTH)
  }
  rest = text; off = 0
  while (match(rest, /[A-Za-z_][A-Za-z0-9_]*[ \t\n]*=[ \t\n]*&?[ \t\n]*(::)?globals[ \t\n]*\([ \t\n]*\)/)) {
    name = substr(rest, RSTART, RLENGTH); sub(/[^A-Za-z0-9_].*/, "", name)
    recv[name] = 1
    rest = substr(rest, RSTART + RLENGTH)
  }
  rest = text; off = 0
  while (match(rest, /[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\(/)) {
    k = off + RSTART + RLENGTH - 1
    name = substr(rest, RSTART, RLENGTH); sub(/[^A-Za-z0-9_].*/, "", name)
    i = off + RSTART
    off = k; rest = substr(rest, RSTART + RLENGTH)
    if (!declared(i) || name in keyword) continue
    e = closing(k)
    if (!e) continue
    args = substr(text, k + 1, e - k - 1)
    if (index(args, "&") == 0) continue
    np = 0; p = ""
    for (i = 1; i <= length(args); i++) {
      ch = substr(args, i, 1)
      if (ch ~ /[([{<]/) d++
      else if (ch ~ /[)\]}>]/) d--
      if (ch == "," && d == 0) { param(name, np++, p); p = "" } else p = p ch
    }
    param(name, np, p); d = 0
  }
}
# Whether the name that starts at k is declared there: a type (or a class and ::) stands before it.
function declared(k,    p, w) {
  p = back(k - 1)
  while (substr(text, p - 1, 2) == "::") p = back(identstart(back(p - 2)) - 1)
  if (substr(text, p, 1) ~ /[*&>]/) return substr(text, p - 1, 2) != "->"
  if (!isident(substr(text, p, 1))) return 0
  w = substr(text, identstart(p), p - identstart(p) + 1)
  return !(w in keyword)
}
function param(name, i, p) {
  sub(/=.*/, "", p); gsub(/[ \t\n]+/, " ", p); sub(/^ /, "", p); sub(/ $/, "", p)
  if (p ~ /^[A-Za-z_][A-Za-z0-9_:<>, ]* ?& ?[A-Za-z_0-9]*$/ && p !~ /&&/ && notconst(p)) byref[name, i] = 1
}

# Pass 2: every write to a field, judged by the floor of its file.
function writes(file,    floor, i, rest, off, w, k, b, r, s, e, a, field, form, t, c3, c2, m, j) {
  floor = file; sub(/\/.*/, "", floor)
  for (i = 1; i <= nlines; i++) {
    rest = L[i]; off = start[i] - 1
    while (match(rest, /[A-Za-z_][A-Za-z0-9_]*/)) {
      w = substr(rest, RSTART, RLENGTH); k = off + RSTART
      off += RSTART + RLENGTH - 1; rest = substr(rest, RSTART + RLENGTH)
      if (!(w in type) && !(w in setter)) continue
      if (k > 1 && isident(substr(text, k - 1, 1))) continue
      # A member of the record: reached through one of its names or through globals().
      b = back(k - 1)
      if (substr(text, b - 1, 2) == "->") b -= 2
      else if (substr(text, b, 1) == "." && substr(text, b - 1, 1) != ".") b -= 1
      else continue
      r = back(b)
      if (substr(text, r, 1) == ")") {
        j = back(r - 1)
        if (substr(text, j, 1) != "(") continue
        j = back(j - 1)
        s = identstart(j)
        if (substr(text, s, j - s + 1) != "globals") continue
      } else {
        s = identstart(r)
        if (s > r || !(substr(text, s, r - s + 1) in recv)) continue
      }
      # The whole expression: anything it is reached through (self->m_globals, ::globals()).
      for (;;) {
        j = back(s - 1)
        if (substr(text, j - 1, 2) == "::" || substr(text, j - 1, 2) == "->") { j = back(j - 2) }
        else if (substr(text, j, 1) == "." ) { j = back(j - 1) }
        else break
        if (j < 1 || !isident(substr(text, j, 1))) { s = j + 1; break }
        s = identstart(j)
      }
      e = k + length(w)
      form = ""
      if (w in setter) {
        if (substr(text, fwd(e), 1) == "(") { field = setter[w]; form = w "()" }
      } else {
        field = w
        a = fwd(e)
        if (substr(text, a, 1) == "[") { a = closing(a); a = a ? fwd(a + 1) : tlen + 1 }
        c3 = substr(text, a, 3); c2 = substr(text, a, 2)
        if (c3 == "<<=" || c3 == ">>=") form = "compound assignment"
        else if (c2 ~ /^[-+*\/%&|^]=$/) form = "compound assignment"
        else if (c2 == "++" || c2 == "--") form = c2
        else if (substr(text, a, 1) == "=" && substr(text, a + 1, 1) != "=") form = "assignment"
        else if (c2 == "<<" && type[field] == "QStringList" && substr(text, back(s - 1) - 1, 2) != "<<") form = "<<"
        else if (c2 == "->" || substr(text, a, 1) == ".") {
          m = substr(text, fwd(a + (c2 == "->" ? 2 : 1)))
          if (match(m, /^[A-Za-z_][A-Za-z0-9_]*[ \t\n]*\(/)) {
            m = substr(m, 1, RLENGTH); sub(/[^A-Za-z0-9_].*/, "", m)
            if (m in mutator) form = m "()"
          }
        }
        if (form == "") form = handedout(s, a, field)
      }
      if (form == "") continue
      judge(file, lineof(k), floor, field, form)
    }
  }
}

# A field handed to something that may change it: "" when it is only read.
function handedout(s, a, field,    b, t, d, idx, k, ch, callee, q) {
  b = back(s - 1)
  t = substr(text, b - 1, 2)
  if (t == "++" || t == "--") return t
  if (substr(text, b, 1) == "&" && t != "&&") {
    q = back(b - 1)
    if (q < 1 || !isident(substr(text, q, 1)) && substr(text, q, 1) !~ /[)\]]/) return "address taken"
  }
  if (t == ">>" && type[field] != "" && type[field] !~ /atomic/) return ">>"
  # Bound to a reference: "T &name = field" or "for (T &name : field)".
  q = substr(text, b > 200 ? b - 199 : 1, b > 200 ? 200 : b)
  if (q ~ /[^&]&[ \t\n]*[A-Za-z_][A-Za-z0-9_]*[ \t\n]*[=:]$/) {
    sub(/.*[;{}(]/, "", q)
    if (notconst(q)) return "bound to a non-const reference"
  }
  # A whole argument of a call.
  ch = substr(text, fwd(a), 1)
  if (substr(text, b, 1) !~ /[(,]/ || ch !~ /[,)]/) return ""
  d = 0; idx = 0
  for (k = s - 1; k > 0 && k > s - 4000; k--) {
    ch = substr(text, k, 1)
    if (ch ~ /[)\]}]/) d++
    else if (ch ~ /[(\[{]/) {
      if (d == 0) break
      d--
    } else if (ch == ";" && d == 0) return ""
    else if (ch == "," && d == 0) idx++
  }
  if (k < 1 || substr(text, k, 1) != "(") return ""
  q = back(k - 1)
  callee = substr(text, identstart(q), q - identstart(q) + 1)
  if (callee in keyword) return ""
  if (callee == "swap" || callee == "qSwap" || callee == "move" || (callee ~ /^q?[Ee]xchange$/ && idx == 0))
    return callee "()"
  if ((callee, idx) in byref) return "passed to " callee "() by non-const reference"
  return ""
}

function judge(file, line, floor, field, form,    ok, others) {
  ok = floor == owner[field] || (field, floor) in also
  nwrites++
  if (floor != owner[field]) seen[field, floor] = 1
  if (!ok) {
    others = listed[field]
    gsub(/,/, "/, ", others)
    if (others != "") others = ", also written by " others "/"
    printf "%s:%d: %s written from %s/ (%s); it belongs to %s%s\n", file, line, field, floor, form,
           owner[field] == "nobody" ? "no floor" : owner[field] "/", others > "/dev/stderr"
    bad++
  }
}

function flush(    i) {
  if (cur == "") return
  text = ""; tlen = 0
  for (i = 1; i <= nlines; i++) { start[i] = tlen + 1; text = text L[i] "\n"; tlen += length(L[i]) + 1 }
  if (curpass == 1) declarations(); else writes(cur)
  nlines = 0; st = ""
}

BEGIN {
  while ((getline ln < owners) > 0) {
    split(ln, f, " ")
    type[f[1]] = f[2]; owner[f[1]] = f[3]; nfields++
    if (f[4] != "-") {
      listed[f[1]] = f[4]; n = split(f[4], o, ",")
      for (i = 1; i <= n; i++) also[f[1], o[i]] = 1
    }
  }
  while ((getline ln < setters) > 0) { split(ln, f, " "); setter[f[1]] = f[2] }
  split("store exchange fetch_add fetch_sub fetch_and fetch_or fetch_xor compare_exchange_weak " \
        "compare_exchange_strong clear append prepend insert remove removeAll removeAt removeFirst " \
        "removeLast removeOne removeIf replace push_back push_front pop_back pop_front emplace_back " \
        "chop truncate resize fill swap squeeze detach sort setNum setRawData setUnicode takeAt " \
        "takeFirst takeLast move", ms, " ")
  for (i in ms) mutator[ms[i]] = 1
  split("if while for switch return sizeof alignof decltype catch throw case else do new delete emit " \
        "Q_EMIT static_assert", ms, " ")
  for (i in ms) keyword[ms[i]] = 1
  sq = sprintf("%c", 39)
  quotes = "[/\"" sq "]"
}
FNR == 1 { flush(); cur = FILENAME; curpass = pass }
{ L[++nlines] = strip($0) }
END {
  flush()
  for (key in also) {
    split(key, kf, SUBSEP)
    if (!((kf[1], kf[2]) in seen)) {
      printf "core/globals.h: %s is listed as also written by %s/, which does not write it\n", kf[1], kf[2] \
        > "/dev/stderr"
      bad++
    }
  }
  if (bad) exit 1
  printf "record writers: %d fields, %d writes, each from the field'"'"'s floor or one listed: ok\n", nfields, nwrites
}
' pass=1 "${sources[@]}" pass=2 "${sources[@]}" || fail=1

exit "$fail"
