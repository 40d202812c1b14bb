"""The same job with mido: load, merge the tracks, rescale by absolute time to 96 ticks, save."""
import sys

import mido

source = mido.MidiFile(sys.argv[1], clip=True)
track = mido.MidiTrack()
now = written = 0
for message in mido.merge_tracks(source.tracks):
    now += message.time
    scaled = now * 96 // source.ticks_per_beat
    track.append(message.copy(time=scaled - written))
    written = scaled
result = mido.MidiFile(type=0, ticks_per_beat=96)
result.tracks.append(track)
result.save(sys.argv[2])
