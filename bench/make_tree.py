#!/usr/bin/env python3
"""Write a tree of small text files for the prepare benchmarks: FOLDERS folders of FILES files each, every
file about SIZE bytes of words (compressible like source text), the same bytes on every run.

    bench/make_tree.py <directory> [folders] [files] [size]

Defaults: 1000 folders of 100 files of about 1,500 bytes (100,000 files).
"""
import os
import sys

WORDS = (
    "the of and to in is for that with on as by this be are from at or an it not which have was all can "
    "payload manifest release device update signature archive compress stream buffer header value entry "
    "install location download hash version status timestamp folder target option error result return "
    "static const struct include define return unsigned size count offset length index begin end first "
    "last next previous kernel module driver network socket address port message request reply token"
).split()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    folders = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    size = int(sys.argv[4]) if len(sys.argv) > 4 else 1500
    state = 12345
    for d in range(folders):
        folder = os.path.join(root, "d%04d" % d)
        os.makedirs(folder, exist_ok=True)
        for f in range(files):
            words = []
            length = 0
            while length < size:
                # A linear congruential generator: the same tree on every machine.
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                word = WORDS[state % len(WORDS)]
                words.append(word)
                length += len(word) + 1
                if state % 11 == 0:
                    words.append("\n")
            with open(os.path.join(folder, "f%03d.txt" % f), "w") as out:
                out.write(" ".join(words)[:size] + "\n")


if __name__ == "__main__":
    main()
