#!/bin/sh
# The house rules as a check: fails (naming file and line) on
#   hex-table       a hex digit table outside strutil and the root util
#   percent-loop    a percent coding loop (a '%' beside hex digit work) outside them
#   strerror        the C library's errno text outside runtime (use ErrnoText/ErrnoError)
#   empty-catch     a catch block with no statement and no comment
#   extern-var      a non-const extern variable in a header
#   raw-thread      a std::thread in product code outside runtime (use Go or a WorkerPool)
#   plugin-include  a plugin including another plugin's headers (the agent host,
#                   tolvan-agent-plugin, is what every plugin builds on and may be included)
# It reads files only. Usage: scripts/lint.sh [root] [--write-baseline]
#
# scripts/lint-baseline.txt lists, per rule and file, how many findings that
# file had when the rule came in; a file may have at most that many, so new
# code keeps every rule and old findings go as their code is touched. Lower
# or drop an entry when the file is cleaned (--write-baseline rewrites it).
set -eu
root=${1:-$(dirname "$0")/..}
mode=${2:-check}
cd "$root"
baseline=scripts/lint-baseline.txt
find core native main -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' \) -print | LC_ALL=C sort |
  exec perl -e '
use strict;
use warnings;
my ($mode, $baseline) = @ARGV;
my %base;
if (open(my $b, "<", $baseline)) {
  while (<$b>) {
    next if /^\s*(#|$)/;
    my ($rule, $file, $n) = split;
    $base{"$rule $file"} = $n;
  }
}
my %hits;    # "rule file" -> [lines]
sub hit { my ($rule, $file, $line, $what) = @_; push @{$hits{"$rule $file"}}, "$file:$line: $rule: $what"; }

my $coding_home = qr{^core/common/util/(strutil/|[^/]+\.(cc|h)$)};
while (my $f = <STDIN>) {
  chomp $f;
  open(my $fh, "<", $f) or die "$f: $!\n";
  local $/;
  my $s = <$fh>;
  close $fh;
  my @lines = split /\n/, $s, -1;
  my $test = $f =~ m{(/[^/]*test[^/]*$|/testing/|/testdata/|/testpeer/|/bench/|/helper/)};
  my $runtime = $f =~ m{^core/common/runtime/};
  my ($plugin) = $f =~ m{^core/plugins/([^/]+)/};
  for my $i (0 .. $#lines) {
    my $l = $lines[$i];
    my $n = $i + 1;
    my $code = $l;
    $code =~ s{//.*$}{};
    if (!$test && $f !~ $coding_home) {
      hit("hex-table", $f, $n, "hex digits belong to strutil/util (HexEncode, HexDecode)") if $code =~ /0123456789abcdef/i;
      if ($code =~ /\x27%\x27/) {
        my $lo = $i > 5 ? $i - 5 : 0;
        my $hi = $i + 5 < $#lines ? $i + 5 : $#lines;
        my $near = join("\n", @lines[$lo .. $hi]);
        hit("percent-loop", $f, $n, "percent coding belongs to strutil (QueryEscape, PercentDecode)")
          if $near =~ /0123456789|>>\s*4\b|isxdigit|[Hh]ex[A-Z(]/;
      }
    }
    hit("strerror", $f, $n, "errno text through ErrnoText/ErrnoError") if !$runtime && $code =~ /(?<![A-Za-z0-9_])strerror(_r)?\s*\(/;
    if ($f =~ /\.h$/ && $code =~ /^\s*extern\s+(?!const\b|constexpr\b|"C")/) {
      (my $t = $code) =~ s/<[^<>]*(<[^<>]*>[^<>]*)*>//g;
      hit("extern-var", $f, $n, "a mutable global in a header: pass it or put it in a record") if $t =~ /;\s*$/ && $t !~ /\(/;
    }
    hit("raw-thread", $f, $n, "start tasks with Go (runtime/task.h) or a WorkerPool")
      if !$runtime && !$test && $code =~ /\bstd::j?thread\b(?!::)/;
    if (defined $plugin && $code =~ m{^\s*#\s*include\s+"core/plugins/([^/]+)/}) {
      my $other = $1;
      hit("plugin-include", $f, $n, "$plugin includes $other; pass what it needs instead")
        if $other ne $plugin && $other ne "tolvan-agent-plugin";
    }
  }
  # Text in raw and plain string literals (scripts, SQL) is no code of ours:
  # blanked, newlines kept, before looking for catch blocks.
  (my $c = $s) =~ s{R"([^(\s]*)\((.*?)\)\1"}{my $t = $2; $t =~ s/[^\n]//g; "R\"\"" . $t}gse;
  $c =~ s{\x27(?:[^\x27\\\n]|\\.){1,8}\x27}{\x27\x27}g;
  $c =~ s{"(?:[^"\\\n]|\\.)*"}{""}g;
  while ($c =~ /\bcatch\s*\(([^()]*(?:\([^()]*\))?[^()]*)\)\s*\{\s*\}/g) {
    my $n = 1 + (substr($c, 0, $-[0]) =~ tr/\n//);
    hit("empty-catch", $f, $n, "catch ($1) with no statement and no comment: say why, log, or rethrow");
  }
}

if ($mode eq "--write-baseline") {
  open(my $b, ">", $baseline) or die "$baseline: $!\n";
  print $b "# rule file count: findings allowed per file (scripts/lint.sh); lower as files are cleaned\n";
  for my $k (sort keys %hits) { print $b "$k " . scalar(@{$hits{$k}}) . "\n"; }
  close $b;
  exit 0;
}
my $bad = 0;
for my $k (sort keys %hits) {
  my $allowed = $base{$k} // 0;
  next if @{$hits{$k}} <= $allowed;
  $bad++;
  print "$_\n" for @{$hits{$k}};
  print "  ($k: " . scalar(@{$hits{$k}}) . " findings, $allowed allowed)\n" if $allowed;
}
exit($bad ? 1 : 0);
' -- "$mode" "$baseline"
