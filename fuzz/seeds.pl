#!/usr/bin/perl
# Writes the fuzz seed corpora from the test sources: every raw string literal of
# tests/**/*.cc (adjacent literals joined, as the compiler joins them) and every
# recorded event stream (*.sse). Usage: seeds.pl <repo root> <output dir>
use strict;
use warnings;
use File::Find;
use File::Path qw(make_path);

my ($root, $out) = @ARGV;
die "usage: seeds.pl <repo root> <output dir>\n" unless $out;
my %n;
sub put {
  my ($target, $bytes) = @_;
  return if length($bytes) == 0 || length($bytes) > 65536;
  make_path("$out/$target");
  my $f = sprintf("%s/%s/seed-%05d", $out, $target, $n{$target}++);
  open(my $fh, '>:raw', $f) or die "$f: $!";
  print $fh $bytes;
  close $fh;
}
sub frame { my ($b) = @_; return "Content-Length: " . length($b) . "\r\n\r\n" . $b; }

my (@cc, @sse);
find(sub {
  push @cc, $File::Find::name if /\.cc$/;
  push @sse, $File::Find::name if /\.sse$/;
}, "$root/tests");
find(sub { push @sse, $File::Find::name if /\.sse$/ }, "$root/tools") if -d "$root/tools";

for my $file (sort @cc) {
  open(my $fh, '<:raw', $file) or die "$file: $!";
  local $/;
  my $src = <$fh>;
  close $fh;
  my (@lits, @frames, @events);
  while ($src =~ /((?:R"\((?:.*?)\)"\s*)+)/gs) {
    my $group = $1;
    my $lit = join('', $group =~ /R"\((.*?)\)"/gs);
    push @lits, $lit;
  }
  for my $lit (@lits) {
    put('json', $lit);
    put('event_decode', $lit) if $lit =~ /^\s*\{/;
    put('turn', $lit) if $lit =~ /"(messages|system)"/;
    if ($lit =~ /"jsonrpc"/) { put('frame', frame($lit)); push @frames, $lit; }
    if ($lit =~ /^\s*\{.*"type"/s && $lit !~ /\n/) { push @events, $lit; put('sse', "data: $lit\n\n"); }
    put('sse', $lit) if $lit =~ /^(data|event):/m;
  }
  # One transcript per file: the frames back to back, and the events in order.
  put('frame', join('', map { frame($_) } @frames)) if @frames > 1;
  put('translate', join("\n", @events) . "\n") if @events;
}

for my $file (sort @sse) {
  open(my $fh, '<:raw', $file) or die "$file: $!";
  local $/;
  my $body = <$fh>;
  close $fh;
  put('sse', $body);
  (my $crlf = $body) =~ s/\n/\r\n/g;
  put('sse', $crlf);
  put('translate', join("\n", grep { /^data:/ } split(/\n/, $body)) . "\n");
  for my $data (map { s/^data:\s*//r } grep { /^data:/ } split(/\n/, $body)) {
    put('json', $data);
    put('event_decode', $data);
  }
}
printf "%s: %d seeds\n", $_, $n{$_} for sort keys %n;
