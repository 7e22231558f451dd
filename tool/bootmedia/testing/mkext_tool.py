#!/usr/bin/env python3
"""A writer and reader of kernel extension caches (version 1) for tests, written apart
from the tool's own code: its own LZSS encoder and ring decoder, zlib's Adler-32.

  mkext_tool.py write OUT SPEC.json   writes a cache as SPEC says
  mkext_tool.py read IN               prints the cache as JSON; exit 1 when invalid

SPEC: {"cputype": -1, "cpusubtype": 0, "kexts": [KEXT, ...]}
KEXT: {"plist": text | "id"/"version" (a plist is made), "module_hex": hex | "module_seed"
       and "module_size" (code-like bytes) | nothing (no executable), "store_plist",
       "store_module" (stored without compression), "plist_time", "module_time",
       "garbage_plist" (compressed bytes that do not expand to a property list)}
"""
import hashlib
import json
import plistlib
import random
import struct
import sys
import zlib

N = 4096
F = 18
START = N - F


def encode(data):
    """Greedy LZSS with a dictionary of recent positions per three bytes."""
    virt = b" " * START + data
    out = bytearray()
    recent = {}
    pos = START
    flags_at = None
    bit = 8

    def remember(p):
        if p + 3 <= len(virt):
            recent.setdefault(virt[p:p + 3], []).append(p)

    for p in range(START - F, START):
        remember(p)
    while pos < len(virt):
        if bit == 8:
            flags_at = len(out)
            out.append(0)
            bit = 0
        best, best_at = 0, 0
        maxlen = min(F, len(virt) - pos)
        if maxlen >= 3:
            for cand in reversed(recent.get(virt[pos:pos + 3], [])[-16:]):
                if pos - cand > START:
                    break
                n = 0
                while n < maxlen and virt[cand + n] == virt[pos + n]:
                    n += 1
                if n > best:
                    best, best_at = n, cand
        if best >= 3:
            ring = best_at % N
            out.append(ring & 0xFF)
            out.append(((ring >> 4) & 0xF0) | (best - 3))
        else:
            best = 1
            out[flags_at] |= 1 << bit
            out.append(virt[pos])
        for i in range(best):
            remember(pos + i)
        pos += best
        bit += 1
    return bytes(out)


def decode(data, limit):
    ring = bytearray(b" " * START + b"\0" * F)
    r = START
    out = bytearray()
    i = 0
    while i < len(data):
        flags = data[i]
        i += 1
        for _ in range(8):
            if flags & 1:
                if i >= len(data):
                    return bytes(out)
                c = data[i]
                i += 1
                out.append(c)
                ring[r] = c
                r = (r + 1) % N
            else:
                if i + 1 >= len(data):
                    return bytes(out)
                pos = data[i] | ((data[i + 1] & 0xF0) << 4)
                length = (data[i + 1] & 0x0F) + 3
                i += 2
                for k in range(length):
                    c = ring[(pos + k) % N]
                    out.append(c)
                    ring[r] = c
                    r = (r + 1) % N
            flags >>= 1
            if len(out) > limit:
                raise ValueError("part expands past its real size")
    return bytes(out)


def code_like(seed, size):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        k = rng.randrange(16)
        if k < 11:
            out += struct.pack(">I", 0x38000000 + rng.randrange(24) * 0x04000000 + rng.randrange(64))
        elif k < 13:
            out += b"\0" * (4 + rng.randrange(28))
        elif k < 15:
            out += rng.choice([b"IOService\0", b"_IOLog\0", b"__TEXT\0"])
        else:
            out.append(rng.randrange(256))
    return bytes(out[:size])


def make_plist(k):
    if "plist" in k:
        return k["plist"].encode()
    info = {"CFBundleIdentifier": k["id"], "CFBundleVersion": k.get("version", "1.0"),
            "CFBundleName": k["id"].split(".")[-1]}
    return plistlib.dumps(info)


def write(out_path, spec):
    kexts = spec["kexts"]
    table = bytearray()
    data = bytearray()
    start = 32 + 32 * len(kexts)
    for k in kexts:
        plist = make_plist(k)
        if "module_hex" in k:
            module = bytes.fromhex(k["module_hex"])
        elif "module_seed" in k:
            module = code_like(k["module_seed"], k["module_size"])
        else:
            module = None
        for part, store, time in ((plist, k.get("store_plist"), k.get("plist_time", 1000)),
                                  (module, k.get("store_module"), k.get("module_time", 2000))):
            if part is None:
                table += struct.pack(">IIII", 0, 0, 0, 0)
                continue
            if part is plist and k.get("garbage_plist"):
                stored, comp = b"\xff" + b"\x01" * 8, 9
            elif store:
                stored, comp = part, 0
            else:
                stored = encode(part)
                comp = len(stored)
            table += struct.pack(">IIII", start + len(data), comp, len(part), time)
            data += stored
    body = struct.pack(">IIii", 0x01008000, len(kexts), spec.get("cputype", -1),
                       spec.get("cpusubtype", 0)) + table + data
    length = 16 + len(body)
    head = struct.pack(">IIII", 0x4D4B5854, 0x4D4F5358, length, zlib.adler32(body) & 0xFFFFFFFF)
    with open(out_path, "wb") as f:
        f.write(head + body)


def read(path):
    blob = open(path, "rb").read()
    if len(blob) < 32:
        raise ValueError("short header")
    magic, sig, length, check, version, count, cpu, sub = struct.unpack(">IIIIIIii", blob[:32])
    if (magic, sig, version) != (0x4D4B5854, 0x4D4F5358, 0x01008000):
        raise ValueError("not a cache")
    if length != len(blob):
        raise ValueError("length %d, file %d" % (length, len(blob)))
    if check != zlib.adler32(blob[16:]) & 0xFFFFFFFF:
        raise ValueError("checksum")
    end_of_table = 32 + 32 * count
    if end_of_table > len(blob):
        raise ValueError("table")
    kexts = []
    expected_at = end_of_table
    contiguous = True
    for i in range(count):
        entry = {}
        for name, at in (("plist", 32 + 32 * i), ("module", 48 + 32 * i)):
            off, comp, real, time = struct.unpack(">IIII", blob[at:at + 16])
            if (off, comp, real, time) == (0, 0, 0, 0):
                entry[name] = None
                continue
            size = comp or real
            if off < end_of_table or off + size > len(blob):
                raise ValueError("part outside the data")
            contiguous = contiguous and off == expected_at
            expected_at = off + size
            raw = blob[off:off + size]
            try:
                part = raw if comp == 0 else decode(raw, real)
                if len(part) != real:
                    raise ValueError("part of %d bytes, real size %d" % (len(part), real))
            except ValueError:
                if name == "module":
                    raise
                # A property list that does not expand: the entry is kept, unnamed.
                entry[name] = {"unreadable": True, "sha1": hashlib.sha1(raw).hexdigest()}
                entry["id"] = None
                continue
            entry[name] = {"sha1": hashlib.sha1(part).hexdigest(), "size": real,
                           "stored": comp == 0, "time": time}
            if name == "plist":
                try:
                    info = plistlib.loads(part)
                    entry["id"] = info.get("CFBundleIdentifier")
                    entry["version"] = info.get("CFBundleVersion")
                except Exception:
                    entry["id"] = None
        kexts.append(entry)
    return {"length": length, "count": count, "cputype": cpu, "cpusubtype": sub,
            "contiguous": contiguous and expected_at == len(blob), "kexts": kexts}


def main():
    if sys.argv[1] == "write":
        write(sys.argv[2], json.load(open(sys.argv[3])))
    elif sys.argv[1] == "read":
        try:
            print(json.dumps(read(sys.argv[2]), sort_keys=True))
        except ValueError as e:
            print("invalid: %s" % e)
            sys.exit(1)
    elif sys.argv[1] == "sha1":
        print(hashlib.sha1(open(sys.argv[2], "rb").read()).hexdigest())


if __name__ == "__main__":
    main()
