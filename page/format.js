// Pure functions that turn the core's raw numbers into the French texts of the
// status screen. No DOM and no clock of their own, so they run under Node too.

const SIZE_UNITS = ["o", "Ko", "Mo", "Go", "To"];

// 1024-based, one decimal under 10 of a unit; bytes never take a decimal.
export function sizeText(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return "0 o";
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  return value.toFixed(digits) + " " + SIZE_UNITS[unit];
}

// Seconds and minutes round up so that an estimate never promises too little.
export function durationText(seconds) {
  if (seconds < 5) return "quelques secondes";
  if (seconds < 60) return Math.ceil(seconds) + " s";
  if (seconds < 3600) return Math.ceil(seconds / 60) + " min";
  return (seconds / 3600).toFixed(1) + " h";
}

const STATE_LABELS = new Map([
  ["idle", "à jour"],
  ["scanning", "analyse en cours"],
  ["syncing", "synchronisation"],
  ["sync-preparing", "préparation"],
  ["sync-waiting", "en attente"],
  ["cleaning", "nettoyage"],
  ["error", "erreur"],
]);

// A state Syncthing adds later is shown as it comes rather than hidden.
export function stateLabel(state) {
  if (state === undefined || state === null) return "—";
  const text = String(state);
  return STATE_LABELS.get(text) ?? text;
}

// Share of files in sync, whole percent with halves rounded upwards; an empty
// folder counts as complete.
export function progressPercent(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  if (t <= 0) return 100;
  let percent;
  // Integer arithmetic where it is exact: 29 of 200 is 14.5 %, which the
  // floating product 29 / 200 * 100 = 14.499… would round down.
  if (Number.isSafeInteger(d) && Number.isSafeInteger(t) && Number.isSafeInteger(200 * d + t)) {
    percent = Math.floor((200 * d + t) / (2 * t));
  } else {
    percent = Math.round((d / t) * 100);
  }
  return Math.min(100, Math.max(0, percent));
}

// One step of the time estimate. `tracker` is null or the last sample
// { time (ms), bytes, rate (bytes/s, 0 while unknown) }; `now` is in ms.
// Returns the tracker to keep and the text to show.
export function etaStep(tracker, needBytes, now) {
  const need = Number(needBytes) || 0;
  if (need <= 0) return { tracker: null, text: "À jour" };
  if (!tracker) return { tracker: { time: now, bytes: need, rate: 0 }, text: "Calcul en cours…" };

  let next = tracker;
  const elapsed = (now - tracker.time) / 1000;
  // Samples closer than 2 s apart give a noisy rate: keep the older one.
  if (elapsed >= 2) {
    let rate = tracker.rate;
    const delta = tracker.bytes - need;
    if (delta > 0) {
      const instant = delta / elapsed;
      rate = rate === 0 ? instant : 0.6 * rate + 0.4 * instant;
    }
    next = { time: now, bytes: need, rate };
  }
  const text = next.rate > 0 ? durationText(need / next.rate) : "Calcul en cours…";
  return { tracker: next, text };
}

const count = (value) => Number(value ?? 0) || 0;

// What the status screen shows for one answer of "get_sync_status". The
// screen answers "are my files safe on the cloud?": the folder is up to
// date only while the server's device is connected and its completion of
// the folder is 100 % ("server_completion"; null while not known). While
// the server lacks something, the state, the counts, the bar and the bytes
// the estimate runs on follow what it lacks; the bar is never full then.
// `wait` is the estimate's text when none can be made: the server away, or
// its side not known yet with nothing counted; null when there is an
// estimate to make from `needBytes`. `paused`: the agent paused the
// server's device for a metered network, which the state and the
// connection say in place of "Hors ligne".
export function statusView(status) {
  const completion = Number.isFinite(status.server_completion) ? status.server_completion : null;
  const connected = status.connected === true;
  const error = status.state === "error";
  const total = count(status.global_files);
  const view = {
    connected,
    state: stateLabel(status.state),
    done: count(status.in_sync_files),
    total,
    needFiles: count(status.need_files),
    needBytes: count(status.need_bytes),
    percent: 0,
    wait: null,
    upToDate: false,
    // The agent paused the server's device for a metered network or for
    // power saving: not offline.
    paused: status.paused_metered === true || status.paused_power_saver === true,
    // A mass deletion held until the user decides: how many deletions wait
    // (0 while Syncthing has not said); null when none is held.
    held: status.deletions_held === true ? count(status.held_deletions) : null,
    connection: connected ? "Connecté" : "Hors ligne",
  };
  view.percent = progressPercent(view.done, total);
  const serverBehind = completion !== null && completion < 100;
  if (serverBehind) {
    view.needFiles = count(status.server_need_files);
    view.needBytes = count(status.server_need_bytes);
    view.done = Math.min(total, Math.max(0, total - view.needFiles));
    view.percent = Math.min(99, Math.max(0, Math.floor(completion)));
    if (!error) view.state = connected ? "synchronisation" : "en attente";
  } else if (completion === null || !connected) {
    view.percent = Math.min(99, view.percent);
    if (view.state === STATE_LABELS.get("idle")) view.state = "en attente";
  }
  // Until the first scan of a new folder has completed, what is counted is
  // no complete folder: the server's completion of it reads 100 (of nothing,
  // while it sits idle before that scan).
  const firstScan =
    status.scanned === false || ((status.state === "scanning" || status.state === "scan-waiting") && total === 0);
  if (firstScan) {
    view.percent = 0;
    if (!error && view.state === STATE_LABELS.get("idle")) view.state = "en attente";
  }
  if (!connected) {
    view.wait = "en attente";
  } else if ((completion === null || serverBehind || firstScan) && view.needBytes <= 0) {
    view.wait = "Calcul en cours…";
  }
  if (status.folder_missing === true) {
    // The folder itself has gone: nothing is deleted at the server.
    view.state = "dossier introuvable";
    view.wait = "en attente";
    view.percent = Math.min(99, view.percent);
  }
  if (view.held !== null) {
    view.state = "Suppressions en attente";
    view.wait = "en attente";
    view.percent = Math.min(99, view.percent);
  }
  if (view.paused) {
    view.connection = "En pause";
    view.wait = "en attente";
    if (!error && view.held === null && status.folder_missing !== true) {
      view.state = status.paused_metered === true ? "En pause : connexion limitée" : "En pause : économie d'énergie";
    }
  }
  view.upToDate = !error && view.held === null && status.folder_missing !== true && view.wait === null && view.needBytes <= 0 && view.percent === 100;
  return view;
}
