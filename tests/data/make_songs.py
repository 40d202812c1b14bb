#!/usr/bin/env python3
"""Writes the song fixtures of tests/data: small songs of our own, made note by note."""
import struct, os

def vlq(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)

def chunk(tag, data):
    return tag + struct.pack('>I', len(data)) + data

def smf(fmt, division, tracks):
    return chunk(b'MThd', struct.pack('>HHH', fmt, len(tracks), division)) + b''.join(chunk(b'MTrk', t) for t in tracks)

def track(events, running=True, end=True):
    """events: (time, bytes); written sorted by time, with running status where allowed."""
    out, now, status = b'', 0, None
    for t, ev in sorted(events, key=lambda e: e[0]):
        out += vlq(t - now)
        now = t
        if running and ev[0] < 0xF0 and ev[0] == status:
            out += ev[1:]
        else:
            out += ev
        if ev[0] < 0xF0:
            status = ev[0]
    if end:
        out += vlq(0) + b'\xff\x2f\x00'
    return out

def meta(kind, data):
    return bytes([0xFF, kind]) + vlq(len(data)) + data

def notes(channel, tune, start, step, velocity=80, gate=0.9):
    ev = []
    t = start
    for pitch, beats in tune:
        if pitch:
            ev.append((t, bytes([0x90 | channel, pitch, velocity])))
            ev.append((t + int(beats * step * gate), bytes([0x90 | channel, pitch, 0])))
        t += int(beats * step)
    return ev

# A waltz in format 0 at 96 ticks: tune and bass share one track.
q = 96
melody = [(67, 1), (72, 2), (74, 1), (76, 1.5), (74, 0.5), (72, 1), (71, 2), (67, 1), (69, 1), (71, 1), (72, 1),
          (74, 3), (0, 3), (76, 1), (77, 2), (79, 1), (76, 2), (72, 1), (74, 3)]
bass = [(48, 1), (55, 1), (55, 1)] * 6 + [(43, 3)]
ev = [(0, meta(0x03, b'Little Waltz')), (0, meta(0x51, b'\x09\x27\xc0')), (0, meta(0x58, b'\x03\x02\x18\x08')),
      (0, meta(0x59, b'\x00\x00')), (0, bytes([0xC0, 0])), (0, bytes([0xC1, 32]))]
ev += notes(0, melody, 0, q) + notes(1, bass, 0, q, 60)
ev += [(q * 12, meta(0x06, b'B section')), (q * 20, bytes([0xB0, 64, 127])), (q * 22, bytes([0xB0, 64, 0]))]
songs = {'waltz-format0.mid': smf(0, q, [track(ev)])}

# A three-voice canon in format 1 at 480 ticks, with tempo changes, a GM reset, lyrics and pitch bends.
q = 480
theme = [(60, 1), (62, 1), (64, 1), (60, 1), (64, 1), (65, 1), (67, 2), (67, 0.75), (69, 0.25), (67, 0.5), (65, 0.5),
         (64, 1), (60, 1), (60, 1), (55, 1), (60, 2)]
conductor = [(0, meta(0x03, b'Canon')), (0, bytes([0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7])),
             (0, meta(0x58, b'\x04\x02\x18\x08')), (0, meta(0x51, b'\x07\xa1\x20')),
             (q * 8, meta(0x51, b'\x08\x52\xae')), (q * 8, meta(0x06, b'Second voice')), (q * 16, meta(0x51, b'\x09\x27\xc0'))]
voices = []
for v, (program, shift) in enumerate([(73, 12), (71, 0), (70, -12)]):
    ev = [(0, meta(0x03, b'Voice %d' % (v + 1))), (0, bytes([0xC0 | v, program])), (0, bytes([0xB0 | v, 7, 100 - 10 * v]))]
    ev += notes(v, [(p + shift, b) for p, b in theme], v * 8 * q, q, 90 - 8 * v)
    ev += [(v * 8 * q + q * 3 + 7, bytes([0xE0 | v, 0x00, 0x48])), (v * 8 * q + q * 4, bytes([0xE0 | v, 0x00, 0x40]))]
    if v == 0:
        ev += [(i * q, meta(0x05, w)) for i, w in enumerate([b'Row ', b'row ', b'row ', b'your ', b'boat'])]
    voices.append(track(ev, running=(v != 1)))
songs['canon-format1.mid'] = smf(1, q, [track(conductor)] + voices)

# Drums at 384 ticks: running status across meta events, a track without End of Track, one that ends early.
q = 384
kick = [(i * q, bytes([0x99, 36, 100])) for i in range(16)] + [(i * q + 40, bytes([0x99, 36, 0])) for i in range(16)]
hat = [(i * q // 3, bytes([0x99, 42, 70 + (i % 3) * 10])) for i in range(48)] + \
      [(i * q // 3 + 17, bytes([0x99, 42, 0])) for i in range(48)]
marks = [(i * 4 * q, meta(0x06, b'bar %d' % (i + 1))) for i in range(4)]
short = [(0, bytes([0xC2, 5])), (q, bytes([0x92, 50, 90])), (q + 100, bytes([0x92, 50, 0]))]
songs['drums-runningstatus.mid'] = smf(1, q, [track(kick + marks), track(hat, end=False), track(short)])

here = os.path.dirname(os.path.abspath(__file__))
for name, data in songs.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
