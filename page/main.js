// The page's behaviour: picks the first screen, runs each button through its
// command, polls the sync status while the status screen shows, and hands
// its state over when the agent ends it behind a hidden window.
//
// The page stays open for days and refreshes every 3 s, so a refresh writes
// into the DOM only what differs from what is shown: an unchanged status then
// costs no style, layout or paint work.

import { sizeText, etaStep, statusView } from "./format.js";

const POLL_INTERVAL_MS = 3000;

// The only state the page keeps; the core is the authority on the rest.
let pollTimer = null;
let etaTracker = null;
let lastStatus = null;

const $ = (id) => document.getElementById(id);

const screens = {
  login: $("login-screen"),
  folder: $("folder-screen"),
  status: $("status-screen"),
};

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

function setHidden(element, hidden) {
  if (element.classList.contains("hidden") !== hidden) element.classList.toggle("hidden", hidden);
}

function activeScreen() {
  return Object.keys(screens).find((key) => screens[key].classList.contains("active")) ?? null;
}

// The first control of a screen a user acts on: shown, enabled, not a
// read-only field.
function firstControl(section) {
  return [...section.querySelectorAll("input, button, textarea")].find(
    (control) => !control.disabled && !control.readOnly && control.getClientRects().length > 0,
  );
}

function showScreen(name) {
  const before = activeScreen();
  for (const [key, section] of Object.entries(screens)) {
    const active = key === name;
    if (section.classList.contains("active") !== active) section.classList.toggle("active", active);
  }
  // A screen that shows takes the keyboard: what is typed, or Tab and
  // Enter, starts at its first control (the user's name on the login screen).
  if (name !== before && screens[name]) firstControl(screens[name])?.focus();
}

// While its own command runs a button can neither be pressed again nor
// lose its "busy" label.
function setBusy(button, label) {
  button.disabled = true;
  button.textContent = label;
}

function setIdle(button, label) {
  button.disabled = false;
  button.textContent = label;
}

// The rejection's text, exactly as the core worded it.
const errorText = (error) => String(error);

// Monotonic, so a change of the wall clock cannot stall the estimate.
const now = () => performance.now();

// ---------------------------------------------------------------- update

async function checkForUpdate() {
  let info;
  try {
    info = await invoke("check_for_update");
  } catch {
    return; // offline or server down: never in the way of normal use
  }
  if (info === null || info === undefined) return;
  setText($("update-text"), "Version " + info.version + " disponible.");
  setHidden($("update-banner"), false);
}

$("update-btn").addEventListener("click", async () => {
  const button = $("update-btn");
  setBusy(button, "Téléchargement…");
  try {
    await invoke("install_update");
    await invoke("restart_app"); // ends this page together with the process
  } catch (error) {
    setIdle(button, "Mettre à jour et redémarrer");
    setText($("update-text"), "Échec de la mise à jour : " + errorText(error));
  }
});

// ---------------------------------------------------------------- login

$("login-btn").addEventListener("click", async () => {
  const button = $("login-btn");
  const error = $("login-error");
  setText(error, "");
  const username = $("username").value.trim();
  const password = $("password").value; // a password is taken as typed
  const deviceName = $("device-name").value.trim();
  if (username === "" || password === "") {
    setText(error, "Identifiant et mot de passe requis.");
    return;
  }
  setBusy(button, "Connexion en cours…");
  try {
    await invoke("login", { username, password, deviceName });
    $("password").value = "";
    showScreen("folder");
  } catch (failure) {
    setText(error, errorText(failure));
  } finally {
    setIdle(button, "Se connecter");
  }
});

// Enter in any field of the form does what the button does.
for (const id of ["username", "password", "device-name"]) {
  $(id).addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    $("login-btn").click(); // a busy (disabled) button ignores it
  });
}

// ---------------------------------------------------------------- folder

$("choose-folder-btn").addEventListener("click", async () => {
  let path;
  try {
    path = await invoke("choose_sync_folder");
  } catch {
    return;
  }
  // null means the picker was cancelled: keep what was there.
  if (typeof path !== "string" || path === "") return;
  $("folder-path").value = path;
  $("start-sync-btn").disabled = false;
});

$("start-sync-btn").addEventListener("click", async () => {
  const button = $("start-sync-btn");
  const error = $("folder-error");
  setText(error, "");
  const folderPath = $("folder-path").value.trim();
  if (folderPath === "") return;
  setBusy(button, "Démarrage…");
  try {
    await invoke("set_sync_folder", { folderPath });
    startStatusScreen();
  } catch (failure) {
    setText(error, errorText(failure));
  } finally {
    setIdle(button, "Commencer la synchronisation");
  }
});

$("cancel-login-btn").addEventListener("click", async () => {
  try {
    await invoke("disconnect");
  } catch {
    // the user wants out either way
  }
  showScreen("login");
});

// ---------------------------------------------------------------- status

function startStatusScreen() {
  showScreen("status");
  // Grey until the first answer says more (a restored page shows its last one).
  if (lastStatus === null) setHeaderDot("dot");
  etaTracker = null;
  refreshStatus();
  if (pollTimer === null) pollTimer = setInterval(refreshStatus, POLL_INTERVAL_MS);
}

// Leaving the status screen: the header's dot, which tells the folder's
// state there, goes back to the page's own.
function stopPolling() {
  if (pollTimer !== null) {
    clearInterval(pollTimer);
    pollTimer = null;
  }
  lastStatus = null;
  setHeaderDot("dot ok");
}

function setHeaderDot(dotClass) {
  const dot = document.querySelector("header .dot");
  if (dot.className !== dotClass) dot.className = dotClass;
}

// The bar's width, and the value a screen reader reads of it.
function setProgress(percent) {
  const fill = $("progress-fill");
  const width = percent + "%";
  if (fill.style.width !== width) fill.style.width = width;
  const bar = $("progress");
  if (bar.getAttribute("aria-valuenow") !== String(percent)) bar.setAttribute("aria-valuenow", String(percent));
}

function showConnection(element, connected, text = connected ? "Connecté" : "Hors ligne", paused = false) {
  const dotClass = connected ? "dot ok" : paused ? "dot" : "dot error";
  const dot = element.firstChild;
  if (
    element.childNodes.length === 2 &&
    dot.nodeType === Node.ELEMENT_NODE && dot.className === dotClass &&
    element.lastChild.nodeType === Node.TEXT_NODE && element.lastChild.data === text
  ) {
    return;
  }
  const newDot = document.createElement("span");
  newDot.className = dotClass;
  element.replaceChildren(newDot, text);
}

function showStatus(status) {
  lastStatus = status;
  const folder = $("status-folder");
  const path = String(status.folder_path ?? "");
  setText(folder, path);
  if (folder.title !== path) folder.title = path; // the full path, since the text may be cut

  const view = statusView(status);
  showConnection($("status-connected"), view.connected, view.connection, view.paused);
  setText($("status-state"), view.state);
  const syncAnyway = $("sync-anyway-btn");
  if (syncAnyway.classList.contains("hidden") === view.paused) syncAnyway.classList.toggle("hidden", !view.paused);
  const held = $("deletions-held");
  if (held.classList.contains("hidden") === (view.held !== null)) held.classList.toggle("hidden", view.held === null);
  if (view.held !== null) {
    setText($("deletions-held-text"),
      view.held === 1
        ? "1 fichier supprimé du dossier attend votre choix : rien n’est supprimé sur le serveur avant."
        : view.held + " fichiers supprimés du dossier attendent votre choix : rien n’est supprimé sur le serveur avant.");
  }
  if (status.folder_missing === true) {
    setText($("status-error"),
      "Le dossier « " + path + " » est introuvable (disque débranché, dossier renommé ou déplacé ?). " +
      "Rien ne sera supprimé sur le serveur ; la synchronisation reprendra dès son retour.");
  }
  setText($("status-files"), view.done + " / " + view.total);
  setText($("status-need-files"), String(Math.round(view.needFiles)));
  setText($("status-need-bytes"), sizeText(view.needBytes));
  setProgress(view.percent);

  if (view.wait !== null) {
    // Nothing moves towards the server: the next estimate starts afresh.
    etaTracker = null;
    setText($("status-eta"), view.wait);
  } else {
    const eta = etaStep(etaTracker, view.needBytes, now());
    etaTracker = eta.tracker;
    setText($("status-eta"), eta.text);
  }
  setHeaderDot(view.upToDate ? "dot ok" : (!view.connected && !view.paused) || status.state === "error" ? "dot error" : "dot");

  if (status.folder_missing !== true) setText($("status-error"), "");
}

// The status cannot be read: the agent's own Syncthing does not answer, so
// nothing is being synchronised. No figure of an earlier answer stays shown
// as if it were current; the error line says why.
// While the agent waits for the desktop's keyring, nothing runs either, and
// the state says so in place of an error.
function showNotRunning(error, state = "synchronisation arrêtée") {
  lastStatus = null;
  etaTracker = null;
  showConnection($("status-connected"), false, "Hors ligne", error === "");
  $("sync-anyway-btn").classList.add("hidden");
  $("deletions-held").classList.add("hidden");
  setText($("status-state"), state);
  setText($("status-files"), "— / —");
  setText($("status-need-files"), "—");
  setText($("status-need-bytes"), "—");
  setText($("status-eta"), "—");
  setProgress(0);
  setHeaderDot(error === "" ? "dot" : "dot error");
  setText($("status-error"), error);
}

async function refreshStatus() {
  let status;
  try {
    status = await invoke("get_sync_status");
  } catch (failure) {
    if (pollTimer !== null) showNotRunning(errorText(failure));
    return;
  }
  // An answer that arrives after polling stopped (a disconnect, another
  // screen) belongs to a screen that is gone.
  if (pollTimer === null) return;
  if (!status || status.enrolled === false) {
    stopPolling();
    showScreen("login");
    return;
  }
  if (status.has_folder === false) {
    stopPolling();
    showScreen("folder");
    return;
  }
  if (status.waiting_for_keyring === true) {
    showNotRunning("", "En attente du trousseau");
    return;
  }
  showStatus(status);
}

$("open-folder-btn").addEventListener("click", async () => {
  const error = $("status-error");
  setText(error, "");
  try {
    await invoke("open_sync_folder");
  } catch (failure) {
    setText(error, errorText(failure));
  }
});

// Syncs on the metered network all the same, until it changes again.
$("sync-anyway-btn").addEventListener("click", async () => {
  const error = $("status-error");
  setText(error, "");
  try {
    await invoke("sync_anyway");
  } catch (failure) {
    setText(error, errorText(failure));
  }
});

// The user's answer to a held mass deletion; the buttons wait for it.
async function answerDeletions(command) {
  const error = $("status-error");
  setText(error, "");
  const buttons = [$("confirm-deletions-btn"), $("restore-deletions-btn")];
  buttons.forEach((button) => { button.disabled = true; });
  let answered = false;
  try {
    await invoke(command);
    answered = true;
  } catch (failure) {
    setText(error, errorText(failure));
  } finally {
    buttons.forEach((button) => { button.disabled = false; });
  }
  if (answered) await refreshStatus(); // the block goes at once, not at the next poll
}
$("confirm-deletions-btn").addEventListener("click", () => answerDeletions("confirm_deletions"));
$("restore-deletions-btn").addEventListener("click", () => answerDeletions("restore_deletions"));

$("rescan-btn").addEventListener("click", async () => {
  const error = $("status-error");
  setText(error, "");
  try {
    await invoke("force_rescan");
  } catch (failure) {
    setText(error, errorText(failure));
  }
});

$("disconnect-btn").addEventListener("click", async () => {
  if (!confirm("Déconnecter cet appareil ? La synchronisation s'arrêtera.")) return;
  try {
    await invoke("disconnect");
  } catch (failure) {
    setText($("status-error"), errorText(failure));
    return;
  }
  stopPolling();
  etaTracker = null;
  lastStatus = null;
  showScreen("login");
});

// ---------------------------------------------------------------- report

$("report-toggle-btn").addEventListener("click", () => {
  const form = $("report-form");
  const hidden = form.classList.toggle("hidden");
  $("report-toggle-btn").setAttribute("aria-expanded", String(!hidden));
  screens.status.classList.toggle("reporting", !hidden);
  if (!hidden) {
    // A form opened again is for a new report: the last one's thanks go.
    setHidden($("report-success"), true);
    // The form opens below the status panel: bring all of it, send button
    // included, into the window.
    $("report-message").focus({ preventScroll: true });
    form.scrollIntoView({ block: "nearest" });
  }
});

// The thanks were for the report sent, not for what is being typed now.
$("report-message").addEventListener("input", () => setHidden($("report-success"), true));

$("report-send-btn").addEventListener("click", async () => {
  const button = $("report-send-btn");
  const error = $("report-error");
  const success = $("report-success");
  setText(error, "");
  setHidden(success, true);
  const message = $("report-message").value.trim();
  if (message === "") {
    setText(error, "Décris brièvement le problème avant d'envoyer.");
    return;
  }
  setBusy(button, "Envoi…");
  try {
    await invoke("report_issue", { message });
    $("report-message").value = "";
    setHidden(success, false);
  } catch (failure) {
    setText(error, errorText(failure));
  } finally {
    setIdle(button, "Envoyer le rapport");
  }
});

// ---------------------------------------------------------------- handover

// A window hidden for a while has its page ended to free its memory; the
// page loaded when the window shows again starts from what this one held.
// Only called while no command of the page is in flight.
const MESSAGES = ["login-error", "folder-error", "status-error", "report-error", "update-text"];
const TOGGLED = ["update-banner", "report-form", "report-success"];

function saveState() {
  // A typed password never leaves this page: it stays, and so does the page.
  if ($("password").value !== "") return null;
  const fields = {};
  for (const field of document.querySelectorAll("input[id], textarea[id]")) {
    if (field.type !== "password") fields[field.id] = field.value;
  }
  const focused = document.activeElement;
  const scrolled = {};
  for (const element of document.querySelectorAll("[id]")) {
    if (element.scrollTop !== 0 || element.scrollLeft !== 0) {
      scrolled[element.id] = [element.scrollLeft, element.scrollTop];
    }
  }
  return {
    screen: activeScreen(),
    polling: pollTimer !== null,
    status: lastStatus,
    fields,
    messages: Object.fromEntries(MESSAGES.map((id) => [id, $(id).textContent])),
    hidden: Object.fromEntries(TOGGLED.map((id) => [id, $(id).classList.contains("hidden")])),
    startSyncEnabled: !$("start-sync-btn").disabled,
    focus:
      focused && focused.id && focused !== document.body
        ? {
            id: focused.id,
            selection:
              typeof focused.selectionStart === "number"
                ? [focused.selectionStart, focused.selectionEnd, focused.selectionDirection]
                : null,
          }
        : null,
    scroll: { window: [window.scrollX, window.scrollY], elements: scrolled },
  };
}

window.pelmorPage = { saveState };

function restoreState(saved) {
  for (const [id, value] of Object.entries(saved.fields ?? {})) {
    const field = $(id);
    if (field && field.type !== "password") field.value = String(value);
  }
  for (const [id, text] of Object.entries(saved.messages ?? {})) {
    if (MESSAGES.includes(id)) setText($(id), String(text));
  }
  for (const [id, hidden] of Object.entries(saved.hidden ?? {})) {
    if (TOGGLED.includes(id)) setHidden($(id), hidden === true);
  }
  const reporting = !$("report-form").classList.contains("hidden");
  $("report-toggle-btn").setAttribute("aria-expanded", String(reporting));
  screens.status.classList.toggle("reporting", reporting);
  $("start-sync-btn").disabled = saved.startSyncEnabled !== true;

  if (saved.screen === "status" && saved.status) showStatus(saved.status);
  if (saved.screen === "status" && saved.polling === true) {
    startStatusScreen();
  } else {
    showScreen(saved.screen);
  }

  for (const [id, [left, top]] of Object.entries(saved.scroll?.elements ?? {})) {
    const element = $(id);
    if (element) element.scrollTo(left, top);
  }
  const [x, y] = saved.scroll?.window ?? [0, 0];
  window.scrollTo(x, y);
  const focus = saved.focus && $(saved.focus.id);
  if (focus) {
    focus.focus({ preventScroll: true });
    const selection = saved.focus.selection;
    if (selection && typeof focus.setSelectionRange === "function") {
      focus.setSelectionRange(selection[0], selection[1], selection[2] ?? "none");
    }
  }
}

// ---------------------------------------------------------------- start

async function start() {
  // Handed over by the page this one replaces (see saveState); one that
  // had no screen yet starts afresh.
  const saved = window.pelmorSavedState;
  delete window.pelmorSavedState;
  if (saved && Object.hasOwn(screens, saved.screen)) {
    restoreState(saved);
    return;
  }
  checkForUpdate(); // not waited for
  let config;
  try {
    config = await invoke("get_local_state");
  } catch {
    return; // cannot happen with the real core; show nothing rather than guess
  }
  if (config && config.enrolled === true && config.sync_folder_path) {
    startStatusScreen();
  } else if (config && config.enrolled === true) {
    showScreen("folder");
  } else {
    showScreen("login");
  }
}

start();
