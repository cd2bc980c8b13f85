// Times on the page: the browser's own zone beside UTC, which the station's
// documents and the event log write.
const pad = (n, w = 2) => String(n).padStart(w, '0');

// "15:05:03" in the browser's zone (with milliseconds: "15:05:03.123"); the
// date first when it is not today's.
export function localClock(ms, millis) {
  const d = new Date(ms);
  const today = new Date().toDateString() === d.toDateString();
  const day = today ? '' : `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} `;
  return `${day}${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${millis ? `.${pad(d.getMilliseconds(), 3)}` : ''}`;
}

// "15:05:03 local (14:05:03Z)": the time in both.
export function stamp(ms) {
  const d = new Date(ms);
  const utc = `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}Z`;
  return `${localClock(ms)} local (${utc})`;
}

// The zone's offset from UTC now: "+01:00".
function offset(d) {
  const m = -d.getTimezoneOffset();
  return `${m < 0 ? '-' : '+'}${pad(Math.floor(Math.abs(m) / 60))}:${pad(Math.abs(m) % 60)}`;
}

// RFC 3339 in the browser's zone: "2026-12-25T15:05:03.123+01:00".
export function localIso(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:`
    + `${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}${offset(d)}`;
}

export function zoneText() {
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local';
  return `· local time is ${zone} (UTC${offset(new Date())}); the event log writes UTC`;
}
