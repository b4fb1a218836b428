#!/usr/bin/env python3
"""Reading Floats out of long texts with the interpreter the engine links:
`String#to_f` of a number at the start of a 10 MB text, `Float()` of one
followed by 10 MB of blanks, and a
tokenizer that reads 20,000 numbers out of one text with
`text[pos..-1].to_f`. Each case runs a few times inside one interpreter
process (the `mruby` of the patched build); the table gives the fastest and
the median run in milliseconds.

Usage: bench/float_text.py [--mruby PATH ...] [--runs N]
  --mruby  an interpreter to run (repeatable); default: the patched build of
           the current patches (scripts/mruby/build --print-prefix)
           and, when installed, Debian's stock /usr/bin/mruby
"""
import argparse
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
RUNS = %(runs)d
def measure(name)
  times = []
  RUNS.times do
    t = Time.now
    yield
    times << (Time.now - t) * 1000.0
  end
  times.sort!
  puts format("%%-44s %%9.2f %%9.2f", name, times[0], times[times.size / 2])
end

mb10 = 10 * 1024 * 1024
after = "3.25," + "7" * mb10
blanks = "3.25" + " " * mb10
lines = (0...(mb10 / 8)).map { |i| "#{i}.5" }.join("\n")
numbers = (0...20_000).map { |i| "#{i * 7}.#{i %% 97}e-2" }.join("\n")

measure("to_f, 10 MB text after the number") { after.to_f }
measure("to_f, 10 MB of lines of numbers") { lines.to_f }
measure("Float() of a number and 10 MB of blanks") { Float(blanks) }
measure("tokenizer, 20,000 numbers, text[pos..-1]") do
  pos = 0
  sum = 0.0
  while pos < numbers.size
    sum += numbers[pos..-1].to_f
    nl = numbers.index("\n", pos)
    pos = nl ? nl + 1 : numbers.size
  end
end
"""


def default_interpreters():
    out = []
    prefix = subprocess.run([os.path.join(ROOT, "scripts/mruby/build"), "--print-prefix"], capture_output=True,
                            text=True, check=True).stdout.strip()
    if os.path.exists(os.path.join(prefix, "usr/bin/mruby")):
        out.append(os.path.join(prefix, "usr/bin/mruby"))
    if os.path.exists("/usr/bin/mruby"):
        out.append("/usr/bin/mruby")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mruby", action="append")
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    interpreters = args.mruby or default_interpreters()
    if not interpreters:
        sys.exit("no interpreter found: run scripts/setup or give --mruby")
    with tempfile.NamedTemporaryFile("w", suffix=".rb", delete=False) as f:
        f.write(SCRIPT % {"runs": args.runs})
        script = f.name
    try:
        for exe in interpreters:
            print("== %s" % exe)
            print("%-44s %9s %9s" % ("case", "min ms", "median ms"))
            sys.stdout.flush()
            subprocess.run([exe, script], check=True)
    finally:
        os.unlink(script)


if __name__ == "__main__":
    main()
