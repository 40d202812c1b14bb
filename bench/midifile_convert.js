// The same job with midi-file: parse, merge by (tick, track, index), rescale to 96 ticks, write.
const fs = require('fs');
const { parseMidi, writeMidi } = require('midi-file');

const song = parseMidi(fs.readFileSync(process.argv[2]));
const all = [];
let latest = 0;
song.tracks.forEach((events, track) => {
  let tick = 0;
  events.forEach((event, index) => {
    tick += event.deltaTime;
    latest = Math.max(latest, tick);
    if (event.type !== 'endOfTrack') all.push({ tick, track, index, event });
  });
});
all.sort((a, b) => a.tick - b.tick || a.track - b.track || a.index - b.index);
const division = song.header.ticksPerBeat;
const merged = [];
let written = 0;
for (const item of all) {
  const scaled = Math.floor((item.tick * 96) / division);
  item.event.deltaTime = scaled - written;
  written = scaled;
  merged.push(item.event);
}
merged.push({ deltaTime: Math.floor((latest * 96) / division) - written, meta: true, type: 'endOfTrack' });
const bytes = writeMidi({ header: { format: 0, numTracks: 1, ticksPerBeat: 96 }, tracks: [merged] });
fs.writeFileSync(process.argv[3], Buffer.from(bytes));
