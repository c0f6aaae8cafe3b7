// The status screen's texts: sizes, durations, state labels, the progress
// share, the time estimate and what one status answer shows, checked
// without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  sizeText, durationText, stateLabel, progressPercent, etaStep, statusView,
} from "../../page/format.js";

const KiB = 1024;
const MiB = KiB * KiB;
const GiB = MiB * KiB;
const TiB = GiB * KiB;

test("size text: 1024-based units, one decimal below 10, bytes whole", () => {
  const cases = [
    [undefined, "0 o"], [null, "0 o"], [0, "0 o"], [-5, "0 o"], [NaN, "0 o"],
    [1, "1 o"], [512, "512 o"], [1023, "1023 o"],
    [1024, "1.0 Ko"], [1536, "1.5 Ko"],
    [10 * KiB - 1, "10.0 Ko"],        // 9.999 Ko keeps its decimal, then rounds
    [10 * KiB, "10 Ko"],
    [MiB - 1, "1024 Ko"],             // just under a unit stays in the smaller one
    [MiB, "1.0 Mo"], [5_000_000, "4.8 Mo"],
    [1.5 * GiB, "1.5 Go"], [TiB, "1.0 To"],
    [1024 * TiB, "1024 To"], [MiB * TiB, "1048576 To"],  // nothing above To
  ];
  for (const [bytes, expected] of cases) {
    assert.equal(sizeText(bytes), expected, `sizeText(${bytes})`);
  }
});

test("duration text: rounds seconds and minutes up, hours to one decimal", () => {
  const cases = [
    [0, "quelques secondes"], [4.99, "quelques secondes"],
    [5, "5 s"], [5.1, "6 s"], [59.2, "60 s"], [59.99, "60 s"],
    [60, "1 min"], [60.5, "2 min"], [3599, "60 min"],
    [3600, "1.0 h"], [5400, "1.5 h"], [36_000, "10.0 h"], [3600 * 100, "100.0 h"],
  ];
  for (const [seconds, expected] of cases) {
    assert.equal(durationText(seconds), expected, `durationText(${seconds})`);
  }
});

test("state label: known states in French, others as they came", () => {
  const cases = [
    ["idle", "à jour"], ["scanning", "analyse en cours"], ["syncing", "synchronisation"],
    ["sync-preparing", "préparation"], ["sync-waiting", "en attente"],
    ["cleaning", "nettoyage"], ["error", "erreur"],
    ["unknown", "unknown"], ["IDLE", "IDLE"], ["", ""],
    // names that an object used as a table would answer with its own members
    ["constructor", "constructor"], ["toString", "toString"], ["__proto__", "__proto__"],
  ];
  for (const [state, expected] of cases) {
    assert.equal(stateLabel(state), expected, `stateLabel(${state})`);
  }
});

test("progress: empty folder is full, halves round upwards, never above 100", () => {
  const cases = [
    [0, 0, 100], [null, null, 100], [undefined, undefined, 100],
    [0, 5, 0], [3, 7, 43], [1, 3, 33], [2, 3, 67],
    [1, 8, 13], [1, 200, 1], [1, 201, 0],
    [29, 200, 15],    // 14.5 exactly, although 29 / 200 * 100 gives 14.4999…
    [7, 7, 100], [8, 7, 100],
  ];
  for (const [done, total, expected] of cases) {
    assert.equal(progressPercent(done, total), expected, `progressPercent(${done}, ${total})`);
  }
});

// Feeds refreshes [seconds since start, bytes needed] through the estimate and
// returns the texts shown, with the tracker after the last one.
function runEstimate(refreshes, tracker = null) {
  const texts = [];
  for (const [seconds, need] of refreshes) {
    const step = etaStep(tracker, need, seconds * 1000);
    tracker = step.tracker;
    texts.push(step.text);
  }
  return { texts, tracker };
}

test("estimate: sequences of refreshes", async (t) => {
  const sequences = [
    {
      name: "nothing to transfer",
      refreshes: [[0, 0], [3, null], [6, -1]],
      texts: ["À jour", "À jour", "À jour"],
    },
    {
      name: "first refresh computes, second shows the rate",
      refreshes: [[0, 9e6], [3, 6e6]],
      texts: ["Calcul en cours…", "6 s"],
    },
    {
      name: "a stall keeps the rate, a growing backlog never lowers it",
      refreshes: [[0, 9e6], [3, 6e6], [6, 6e6], [9, 8e6]],
      texts: ["Calcul en cours…", "6 s", "6 s", "8 s"],
    },
    {
      name: "a stall still moves the sample forward",
      // from the sample at 3 s: 1e6 in 3 s gives 12 s; from 0 s it would be 24 s
      refreshes: [[0, 5e6], [3, 5e6], [6, 4e6]],
      texts: ["Calcul en cours…", "Calcul en cours…", "12 s"],
    },
    {
      name: "a backlog that grew becomes the new sample",
      refreshes: [[0, 5e6], [3, 8e6], [6, 5e6]],
      texts: ["Calcul en cours…", "Calcul en cours…", "5 s"],
    },
    {
      name: "done, then new data starts over",
      refreshes: [[0, 9e6], [3, 6e6], [6, 0], [9, 5e6], [12, 4e6]],
      texts: ["Calcul en cours…", "6 s", "À jour", "Calcul en cours…", "12 s"],
    },
    {
      name: "an estimate in minutes",
      refreshes: [[0, 30e6], [3, 29.7e6], [6, 29.4e6]],
      texts: ["Calcul en cours…", "5 min", "5 min"],
    },
    {
      name: "slow transfer of a large backlog",
      refreshes: [[0, 1e9], [3, 1e9 - 3e5]],
      texts: ["Calcul en cours…", "2.8 h"],
    },
  ];
  for (const sequence of sequences) {
    await t.test(sequence.name, () => {
      assert.deepEqual(runEstimate(sequence.refreshes).texts, sequence.texts);
    });
  }
});

test("estimate: smoothing, and refreshes under 2 s leave the sample alone", () => {
  let { texts, tracker } = runEstimate([[0, 120e6], [3, 90e6], [6, 30e6]]);
  // 10 MB/s first, then 20 MB/s: 0.6 * 10 + 0.4 * 20
  assert.deepEqual(tracker, { time: 6000, bytes: 30e6, rate: 14e6 });
  assert.equal(texts[2], "quelques secondes");

  // 1 s later: the sample stays; the text uses the bytes needed now
  const early = etaStep(tracker, 84e6, 7000);
  assert.deepEqual(early.tracker, tracker);
  assert.equal(early.text, "6 s");

  // exactly 2 s after the sample counts
  const later = etaStep(early.tracker, 10e6, 8000);
  assert.deepEqual(later.tracker, { time: 8000, bytes: 10e6, rate: 0.6 * 14e6 + 0.4 * 10e6 });

  // the first refresh of all never has a rate, however close the next one
  ({ texts, tracker } = runEstimate([[0, 5e6], [1, 1e6]]));
  assert.deepEqual(texts, ["Calcul en cours…", "Calcul en cours…"]);
  assert.deepEqual(tracker, { time: 0, bytes: 5e6, rate: 0 });
});

// A status answer of a folder of 3 files, all here, the server connected
// and holding all of it.
function answer(fields = {}) {
  return {
    enrolled: true, has_folder: true, folder_path: "/home/camille/Pelmor",
    state: "idle", connected: true,
    global_bytes: 3000, in_sync_bytes: 3000, need_bytes: 0,
    global_files: 3, in_sync_files: 3, need_files: 0,
    server_completion: 100, server_need_files: 0, server_need_bytes: 0,
    ...fields,
  };
}

test("status view: up to date only with the server connected and holding everything", () => {
  const upToDate = {
    state: "à jour", done: 3, total: 3, needFiles: 0, needBytes: 0, percent: 100, wait: null, upToDate: true,
  };
  const cases = [
    ["the server holds all of it", {}, upToDate],
    ["an empty folder, the server holding it",
     { global_bytes: 0, in_sync_bytes: 0, global_files: 0, in_sync_files: 0 },
     { ...upToDate, done: 0, total: 0 }],
    // A new file here, the server's Syncthing stopped: it lacks the file.
    ["the server away, lacking a file",
     { connected: false, global_files: 4, in_sync_files: 4, server_completion: 75, server_need_files: 1,
       server_need_bytes: 1000 },
     { state: "en attente", done: 3, total: 4, needFiles: 1, needBytes: 1000, percent: 75,
       wait: "en attente", upToDate: false }],
    ["the server away, last known complete",
     { connected: false },
     { state: "en attente", done: 3, total: 3, needFiles: 0, needBytes: 0, percent: 99,
       wait: "en attente", upToDate: false }],
    // The local folder is idle while the server receives a large file.
    ["the server receiving",
     { global_files: 4, in_sync_files: 4, server_completion: 40.7, server_need_files: 1,
       server_need_bytes: 30_000_000 },
     { state: "synchronisation", done: 3, total: 4, needFiles: 1, needBytes: 30_000_000, percent: 40,
       wait: null, upToDate: false }],
    ["the server lacking a little: the bar is never full",
     { server_completion: 99.99, server_need_files: 1, server_need_bytes: 10 },
     { state: "synchronisation", percent: 99, needFiles: 1, needBytes: 10, done: 2, upToDate: false }],
    ["the server lacking only a deletion",
     { server_completion: 95, server_need_files: 1, server_need_bytes: 0 },
     { state: "synchronisation", needBytes: 0, wait: "Calcul en cours…", upToDate: false }],
    ["the server's side not known yet",
     { server_completion: null },
     { state: "en attente", done: 3, total: 3, needBytes: 0, percent: 99, wait: "Calcul en cours…",
       upToDate: false }],
    ["an answer without the server's figures",
     { server_completion: undefined, server_need_files: undefined, server_need_bytes: undefined },
     { state: "en attente", percent: 99, upToDate: false }],
    ["the server's side not known while files come in",
     { server_completion: null, state: "syncing", in_sync_files: 1, need_files: 2, need_bytes: 2000 },
     { state: "synchronisation", done: 1, percent: 33, needBytes: 2000, wait: null, upToDate: false }],
    ["files coming from the server, which holds everything",
     { state: "syncing", in_sync_files: 2, need_files: 1, need_bytes: 1000 },
     { state: "synchronisation", done: 2, needFiles: 1, needBytes: 1000, percent: 67, wait: null,
       upToDate: false }],
    ["a folder error keeps its label while the server lacks files",
     { state: "error", server_completion: 50, server_need_files: 1, server_need_bytes: 5 },
     { state: "erreur", upToDate: false }],
    ["the agent's pause for a metered network: no \"Hors ligne\"",
     { connected: false, paused_metered: true, server_completion: null },
     { state: "En pause : connexion limitée", connection: "En pause", paused: true, wait: "en attente",
       upToDate: false }],
    ["the agent's pause for power saving alone",
     { connected: false, paused_metered: false, paused_power_saver: true, server_completion: null },
     { state: "En pause : économie d'énergie", connection: "En pause", paused: true, wait: "en attente",
       upToDate: false }],
    ["the agent's pause keeps a folder error's label",
     { state: "error", connected: false, paused_metered: true },
     { state: "erreur", connection: "En pause", paused: true }],
    ["a pause the agent did not make is the server offline",
     { connected: false, paused_metered: false },
     { connection: "Hors ligne", paused: false, wait: "en attente" }],
    ["a mass deletion held: never \"à jour\", the count of files waiting",
     { deletions_held: true, held_deletions: 119 },
     { state: "Suppressions en attente", held: 119, wait: "en attente", upToDate: false }],
    ["a hold whose count Syncthing did not give",
     { deletions_held: true, held_deletions: null },
     { state: "Suppressions en attente", held: 0, upToDate: false }],
    ["no hold", { deletions_held: false, held_deletions: null }, { held: null, upToDate: true }],
    ["the folder gone: Syncthing's error said as such, never \"à jour\"",
     { state: "error", folder_missing: true },
     { state: "dossier introuvable", wait: "en attente", upToDate: false }],
    ["the folder gone while the network is metered",
     { state: "error", folder_missing: true, connected: false, paused_metered: true },
     { state: "dossier introuvable", connection: "En pause", upToDate: false }],
    ["a scan with everything at the server",
     { state: "scanning" },
     { state: "analyse en cours", percent: 100, upToDate: true }],
    ["the first scan of a new folder, nothing counted yet",
     { state: "scanning", global_bytes: 0, in_sync_bytes: 0, global_files: 0, in_sync_files: 0 },
     { state: "analyse en cours", total: 0, percent: 0, wait: "Calcul en cours…", upToDate: false }],
    ["waiting for its first scan",
     { state: "scan-waiting", global_bytes: 0, in_sync_bytes: 0, global_files: 0, in_sync_files: 0 },
     { state: "scan-waiting", percent: 0, upToDate: false }],
    // A new folder sits idle for a moment before its first scan, with the
    // server connected: nothing counted and a completion of 100.
    ["idle before its first scan",
     { scanned: false, global_bytes: 0, in_sync_bytes: 0, global_files: 0, in_sync_files: 0 },
     { state: "en attente", total: 0, percent: 0, wait: "Calcul en cours…", upToDate: false }],
    ["its first scan still counting",
     { scanned: false, state: "scanning", global_files: 2, in_sync_files: 2 },
     { state: "analyse en cours", percent: 0, upToDate: false }],
    ["scanned, as the watcher read it", { scanned: true }, upToDate],
    ["not read by the watcher yet: the other rules hold", { scanned: null }, upToDate],
  ];
  for (const [name, fields, expected] of cases) {
    const view = statusView(answer(fields));
    const shown = Object.fromEntries(Object.keys(expected).map((key) => [key, view[key]]));
    assert.deepEqual(shown, expected, name);
    if (!view.upToDate) {
      assert.notEqual(view.state, "à jour", name);
      assert.ok(view.percent < 100, name);
    }
  }
});
