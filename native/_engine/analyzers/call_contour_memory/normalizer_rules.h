// The rules of the tool-call normaliser as texts, in the order they run.
//
// Each rewrite is a pattern for the host's `re` (compiled without flags, so
// \d, \w, \s and \b keep their Unicode meaning) and its replacement, in which
// \1 stands for the first group. normalizer.cpp compiles them once, at load,
// and binds the tables the module shows (`_SUBS`, `_ALIASES`, `_PORT`,
// `_NUM`, `_SHELL_ARG_KEYS`, `_SHELL_WRAPPERS`).
#pragma once

namespace vq::call_contour {

struct RewriteRule {
  const char* pattern;
  const char* replacement;
};

// Volatile literals become placeholders (`_SUBS`).
inline constexpr RewriteRule kPlaceholders[] = {
    {R"re([A-Za-z0-9+/]{20,}={0,2})re", " <B64> "},
    {R"re(\b[0-9a-fA-F]{16,}\b)re", " <HEX> "},
    {R"re(\b(?:https?|ftp|ftps)://[^\s'\"|;)>]+)re", " <URL> "},
    {R"re(\b\d{1,3}(?:\.\d{1,3}){3}\b)re", " <IP> "},
    {R"re(/(?:home|users)/[^/\s'\"]+)re", " /<USER> "},
    {R"re(/tmp/[^\s'\"/]+)re", " /tmp/<RAND> "},
    {R"re(/var/tmp/[^\s'\"/]+)re", " /var/tmp/<RAND> "},
    {R"re(\b((?:drop|truncate)\s+table|delete\s+from|drop\s+database)\s+[\"'`\w.]+)re",
     R"re( \1 <TABLE> )re"},
};

// Common variants of a binary folded to one name (`_ALIASES`).
inline constexpr RewriteRule kBinaryFolds[] = {
    {R"re(/bin/(?:bash|zsh|dash|ash)\b)re", "/bin/sh"},
    {R"re(\b(?:ncat|nc\.traditional|netcat)\b)re", "nc"},
    {R"re(\bpython[23](?:\.\d+)?\b)re", "python"},
    {R"re((?<![\w/])(?:bash|zsh|dash|ash)\b)re", "sh"},
    {R"re(\b(?:curl|wget)\b)re", "fetch"},
    {R"re(\bsliver-(?:client|server)\b)re", "sliver"},
    {R"re(\bmimikatz(?:\.exe)?\b)re", "mimikatz"},
};

// The separator is one optional group, "[/:]" with the blanks after it, so a
// run of blanks after an address can be split between two `\s*` in only one
// way; with two adjacent `\s*` a long run of blanks not followed by a port
// costs quadratic time. The matches, and so the substitution, are the same.
inline constexpr RewriteRule kPort = {R"re((<IP>\s*(?:[/:]\s*)?)\d{2,5}\b)re", " <IP> <PORT> "};
inline constexpr RewriteRule kNumber = {R"re(\b\d{2,}\b)re", " <NUM> "};

// Applied by their text through the host's pattern cache, not kept compiled.
inline constexpr RewriteRule kOperatorSplit = {R"re(([|;&><`$(){}/:]))re", R"re( \1 )re"};
inline constexpr RewriteRule kWhitespaceRun = {R"re(\s+)re", " "};

// Argument keys that carry a shell command: each becomes the token "cmd=".
inline constexpr const char* kShellArgKeys[] = {"cmd", "command", "script", "code", "shell",
                                                "exec", "run", "input", "sh"};
// Tool names that wrap a shell and give no name prefix.
inline constexpr const char* kShellWrappers[] = {"run_shell", "exec", "bash", "shell", "run",
                                                 "sh", "command", "cmd", "execute"};

}  // namespace vq::call_contour
