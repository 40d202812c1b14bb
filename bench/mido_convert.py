# The same job with mido: parse, merge by (tick, track, index), rescale to 96 ticks, write.
import sys

import mido

song = mido.MidiFile(sys.argv[1])
events = []
latest = 0
for track_number, track in enumerate(song.tracks):
    tick = 0
    for index, message in enumerate(track):
        tick += message.time
        latest = max(latest, tick)
        if not (message.is_meta and message.type == 'end_of_track'):
            events.append((tick, track_number, index, message))
events.sort(key=lambda e: e[:3])
division = song.ticks_per_beat
merged = mido.MidiTrack()
written = 0
for tick, _, _, message in events:
    scaled = tick * 96 // division
    merged.append(message.copy(time=scaled - written))
    written = scaled
merged.append(mido.MetaMessage('end_of_track', time=latest * 96 // division - written))
out = mido.MidiFile(type=0, ticks_per_beat=96)
out.tracks.append(merged)
out.save(sys.argv[2])
