# The manual page's source from a program document (docs/*.md), for go-md2man:
#   awk -v prog=vexa-link -v summary="..." -f manpage.awk docs/vexa-link.md
# The documents are written to be read on the web as well; what a manual page
# needs differently is done here, outside code blocks:
# - the title line goes (the .TH header is made after go-md2man), and a title
#   "# prog — what it is" (or -v summary) becomes the NAME section;
# - level-2 headings are upper case, as a manual page's sections are;
# - a table becomes a definition list: the first cell the term, the others
#   its text (go-md2man lays tables out at their widest row, far past 80
#   columns);
# - a link to, or a mention of, another document names its manual page, or
#   the installed copy of the document under /usr/share/doc/vexa-link/;
# - a code block inside a list item moves out to the margin (go-md2man runs
#   an indented fence into the paragraph around it) with the rest of the
#   item after it, and a code line longer
#   than the 73 columns an 80-column page leaves it is folded at a space, the
#   rest indented by four (with a trailing " \\" in a shell block).

function docref(file, text,    base, page) {
    base = file
    sub(/^docs\//, "", base)
    sub(/#.*$/, "", base)
    page = ""
    if (base == "config.md") page = "vexa-station(5)"
    else if (base == "vexa-link.md") page = "vexa-link(1)"
    else if (base == "vexa-spidev.md") page = "vexa-spidev(1)"
    else if (base == "regserver.md") page = "regserver(1)"
    else if (base == "regpoller.md") page = "regpoller(1)"
    if (page != "") {
        if (page == self) return text == "" ? "this page" : text
        if (text == page) text = ""
        sub(/\(/, "**(", page)
        page = "**" page
        if (text == "" || text == base) return page
        return text " (" page ")"
    }
    if (text == "" || text == base) return "/usr/share/doc/vexa-link/" base
    return text " (/usr/share/doc/vexa-link/" base ")"
}

function refs(line,    out, m, pre, lt, u) {
    out = ""
    # [text](doc.md#anchor), a link to another document
    while (match(line, /\[[^]]*\]\([a-z-]+\.md(#[a-z0-9-]*)?\)/)) {
        m = substr(line, RSTART, RLENGTH)
        lt = index(m, "](")
        out = out substr(line, 1, RSTART - 1) docref(substr(m, lt + 2, length(m) - lt - 2), substr(m, 2, lt - 2))
        line = substr(line, RSTART + RLENGTH)
    }
    line = out line
    out = ""
    # `docs/doc.md` or docs/doc.md, a mention of one
    while (match(line, /`?docs\/[a-z-]+\.md`?/)) {
        m = substr(line, RSTART, RLENGTH)
        gsub(/`/, "", m)
        out = out substr(line, 1, RSTART - 1) docref(m, "")
        line = substr(line, RSTART + RLENGTH)
    }
    return out line
}

function cells(line, arr,    n, i, c, cur) {
    sub(/^[ \t]*\|/, "", line)
    sub(/\|[ \t]*$/, "", line)
    gsub(/\\\|/, "\001", line)
    n = split(line, arr, "|")
    for (i = 1; i <= n; i++) {
        c = arr[i]
        gsub(/\001/, "|", c)
        sub(/^[ \t]+/, "", c)
        sub(/[ \t]+$/, "", c)
        arr[i] = c
    }
    return n
}

function flush_table(    i, k, n, row, text) {
    for (i = 1; i <= nrows; i++) {
        n = cells(rows[i], row)
        text = ""
        for (k = 2; k <= n; k++) {
            if (row[k] == "") continue
            if (k == 2) text = row[k]
            else text = text (text == "" ? "" : "; ") head[k] ": " row[k]
        }
        print (row[1] == "" ? "(none)" : row[1])
        print ": " (text == "" ? "-" : text)
        print ""
    }
    nrows = 0
}

# A code line at most `width` columns wide (characters, for UTF-8 text).
function fold(line, shell,    cut, i, first, cont, w) {
    first = 1
    cont = shell ? " \\" : ""
    while (ulength(line) > width) {
        w = first ? width : width - 4
        w -= length(cont)
        cut = 0
        for (i = w; i > 8; i--) if (substr(line, i, 1) == " ") { cut = i; break }
        if (cut == 0) cut = w + 1
        print (first ? "" : "    ") substr(line, 1, cut - 1) cont
        line = substr(line, cut)
        sub(/^ +/, "", line)
        first = 0
    }
    print (first ? "" : "    ") line
}

# The columns a UTF-8 line takes: one a character (awk's length counts bytes
# in mawk, so continuation bytes are left out), two for a CJK ideograph
# (lead bytes 0xE4..0xE9).
function ulength(s,    t, n) {
    t = s
    gsub(/[\200-\277]/, "", t)
    n = length(t)
    t = s
    return n + gsub(/[\344-\351]/, "", t)
}

# Tabs to spaces (stops every 8 columns), so that folding counts what shows.
function untab(line,    out, i, c) {
    if (index(line, "\t") == 0) return line
    out = ""
    for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\t") { out = out " "; while (length(out) % 8) out = out " " }
        else out = out c
    }
    return out
}

BEGIN { intable = 0; nrows = 0; fence = ""; dedent = ""; lineno = 0; width = 73 }

{
    lineno++
    # code blocks pass through; an indented one moves to the margin
    if (fence != "") {
        if ($0 ~ "^" fenceindent "```") { print "```"; fence = ""; dedent = fenceindent; next }
        line = $0
        if (substr(line, 1, length(fenceindent)) == fenceindent) line = substr(line, length(fenceindent) + 1)
        fold(untab(line), fence == "sh")
        next
    }
    # the rest of the list item after such a block follows it at the margin
    if (dedent != "") {
        if (substr($0, 1, length(dedent)) == dedent) $0 = substr($0, length(dedent) + 1)
        else if ($0 !~ /^[ \t]*$/) dedent = ""
    }
    if (match($0, /^[ \t]*```/)) {
        fenceindent = substr($0, 1, RLENGTH - 3)
        fence = substr($0, RLENGTH + 1)
        sub(/[ \t]+$/, "", fence)
        if (fence == "") fence = "text"
        # an HTML comment ends the list: go-md2man shows nothing for it
        if (fenceindent != "") { print ""; print "<!-- -->"; print "" }
        print substr($0, RLENGTH - 2)
        next
    }
    if (lineno == 1 && /^# /) {
        title = substr($0, 3)
        if (title !~ /^[a-z0-9-]+\([0-9]\)$/) {
            if (summary == "") summary = title
            else summary = prog " — " summary
        } else if (summary != "") {
            summary = prog " — " summary
        }
        if (summary != "") { print "## NAME"; print ""; print summary; print "" }
        next
    }
    if (intable) {
        if ($0 ~ /^[ \t]*\|/) { rows[++nrows] = refs($0); next }
        flush_table()
        intable = 0
    }
    if ($0 ~ /^[ \t]*\|/ && !intable) {
        pending = $0
        if ((getline nextline) > 0) {
            lineno++
            if (nextline ~ /^[ \t]*\|[ \t:|-]+$/) {
                cells(pending, head)
                intable = 1
                nrows = 0
                next
            }
            print refs(pending)
            $0 = nextline
        } else {
            print refs(pending)
            next
        }
    }
    if (/^## /) { print "## " toupper(substr($0, 4)); next }
    print refs($0)
}

END { if (intable) flush_table() }
