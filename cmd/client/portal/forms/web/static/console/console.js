// The employee alert console: log in by SMS, list the open alerts of one's hives, acknowledge and
// comment. Plain script, no library; it talks only to the portal's API beside it:
//   GET  /api/auth?phone=&country=      the SMS login (waits up to 60 s for the answer)
//   POST /api/keepalive {"token"}       keeps the login's 10-minute window open
//   GET  /api/alerts?phone=&country=    the open alerts (Authorization: Bearer <token>)
//   POST /api/alerts {id: {ack, comments}}  acknowledge and/or comment, per alert
//   POST /api/logout?phone=&country=   ends the login token at once (Authorization: Bearer <token>)
// The token lives in this tab only (a variable and sessionStorage), never in localStorage, a
// cookie or a URL.
"use strict";

(function () {
  // The API sits two folders up from /static/console/, also under a path prefix.
  const API = new URL("../../api/", document.baseURI);
  const SESSION_KEY = "corvanta.console.session";
  const LOGIN_WAIT_S = 60;  // the portal's login wait
  const REFRESH_MS = 15000;
  const KEEPALIVE_MS = 4 * 60 * 1000;  // the window is 10 minutes
  const KEEPALIVE_CHECK_MS = 20000;
  const LOGIN_LIMIT_MS = 100000;  // the portal answers a login within its wait and a text
  const MESSAGE_MS = 12000;  // how long good news stays

  const TEXT = {
    acked: "acknowledged",
    notAcked: "not acknowledged: you may not acknowledge it, or it is no longer open",
    commented: "comment added",
    notCommented: "comment not added: try again",
    answeredNo: "You answered NO, so you are not logged in. If you did not ask to log in, tell your supervisor.",
    answeredOther: "Your answer was neither YES nor NO, so you are not logged in. Try again and answer YES.",
    timeout: "No answer came within 60 seconds, so you are not logged in. Try again and answer YES to the text.",
    pending: "A login for this phone was already waiting for its answer, so both were stopped: an answer " +
      "never goes to a second browser. Close the other login, wait a minute and try again.",
    tooMany: "Too many login texts for this phone: at most 5 in 10 minutes. Wait a few minutes, then try again.",
    closing: "The alert client is closing (a restart or maintenance). Try again in a minute.",
    expired: "Your login expired: 10 minutes passed without activity. Log in again.",
    refused: "Your login is no longer valid (a newer login replaced it, or the token was refused). Log in again.",
    noEmployee: "No employee is registered with this number in the chosen country. Check both and try again.",
    unreachable: "The portal cannot be reached. Check the connection and try again.",
    internal: "The portal failed (internal error). Try again; if it persists, contact Corvanta.",
    loggedOut: "You are logged out: your login has ended.",
    loggedOutHere: "This tab has forgotten your login, but the portal could not be told; the login ends by " +
      "itself after 10 minutes without activity.",
  };

  const LEVELS = ["critical", "warning", "info", "maintenance"];

  const $ = (id) => document.getElementById(id);
  const el = {
    body: document.body,
    message: $("message"),
    who: $("who"), whoPhone: $("whoPhone"), logout: $("logout"),
    loginView: $("loginView"), loginForm: $("loginForm"), country: $("country"), phone: $("phone"),
    loginButton: $("loginButton"), waiting: $("waiting"), waitPhone: $("waitPhone"),
    countdown: $("countdown"), countdownBar: $("countdownBar"),
    alertsView: $("alertsView"), alertsTitle: $("alertsTitle"), summary: $("summary"),
    level: $("level"), search: $("search"), refresh: $("refresh"), updated: $("updated"),
    selectAll: $("selectAll"), selectionBar: $("selectionBar"), selectionCount: $("selectionCount"),
    selectionComment: $("selectionComment"),
    ackSelected: $("ackSelected"), commentSelected: $("commentSelected"),
    resultsBox: $("resultsBox"), results: $("results"), dismissResults: $("dismissResults"),
    empty: $("empty"), groups: $("groups"),
  };

  // --- state ---------------------------------------------------------------------------------

  let session = null;           // {token, phone, country, number}
  let regions = [];             // [{region, code, name}]
  const alerts = new Map();     // id -> {data, card, parts}
  const groups = new Map();     // hive -> {section, list, heading}
  const selected = new Set();   // ids
  let refreshTimer = 0;
  let keepAliveTimer = 0;
  let refreshing = null;        // the refresh under way
  let refreshAgain = false;
  let loaded = 0;               // completed refreshes, for the page's state
  let busy = false;             // an acknowledgement request under way

  // --- messages ------------------------------------------------------------------------------

  let said = 0;
  let sayTimer = 0;
  function say(text, kind, passing) {
    // Emptied first and filled a moment later, so that the same text said twice is announced
    // twice; only the latest text is put in. Good news, and the answers to an action (which stay
    // on their alerts), go after a while; other warnings and errors stay until the next message.
    const turn = ++said;
    window.clearTimeout(sayTimer);
    el.message.textContent = "";
    el.message.className = "message" + (kind ? " " + kind : "");
    if (!text) return;
    window.setTimeout(() => { if (turn === said) el.message.textContent = text; }, 50);
    if (kind === "ok" || passing) sayTimer = window.setTimeout(() => { if (turn === said) say(""); }, MESSAGE_MS);
  }

  function show(view) {
    el.body.dataset.view = view;
    el.loginView.hidden = view !== "login" && view !== "waiting";
    el.alertsView.hidden = view !== "alerts";
    el.who.hidden = view !== "alerts";
    el.loginForm.hidden = view === "waiting";
    el.waiting.hidden = view !== "waiting";
  }

  // --- the portal ------------------------------------------------------------------------------

  // One request to the API; {status, text}. Throws only when the portal cannot be reached.
  async function call(method, path, options) {
    const o = options || {};
    const url = new URL(path, API);
    if (o.query) Object.keys(o.query).forEach((k) => url.searchParams.set(k, o.query[k]));
    const headers = {};
    if (o.auth) headers.Authorization = "Bearer " + session.token;
    let body;
    if (o.body !== undefined) {
      headers["Content-Type"] = "application/json";
      body = JSON.stringify(o.body);
    }
    const abort = new AbortController();
    const limit = window.setTimeout(() => abort.abort(), o.limit || 30000);
    try {
      const res = await fetch(url, {
        method, headers, body, cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer",
        signal: abort.signal,
      });
      return {status: res.status, text: await res.text()};
    } finally {
      window.clearTimeout(limit);
    }
  }

  function queryOf(s) { return {phone: s.phone, country: s.country}; }

  // --- session -------------------------------------------------------------------------------

  function saveSession() {
    try {
      if (session) sessionStorage.setItem(SESSION_KEY, JSON.stringify(session));
      else sessionStorage.removeItem(SESSION_KEY);
    } catch (e) {
      // Storage refused (private mode): the login then lasts as long as the page.
    }
  }

  function loadSession() {
    try {
      const s = JSON.parse(sessionStorage.getItem(SESSION_KEY) || "null");
      if (s && typeof s.token === "string" && s.token && typeof s.phone === "string") return s;
    } catch (e) {
      // nothing usable
    }
    return null;
  }

  // `s.keptAlive`: when the login was made or last kept alive (kept across a reload of the page).
  function startSession(s, text) {
    session = s;
    if (!session.keptAlive) session.keptAlive = Date.now();
    saveSession();
    el.whoPhone.textContent = s.number || s.phone;
    show("alerts");
    if (text) say(text, "ok");
    el.alertsTitle.focus();
    scheduleRefresh(0);
    window.clearInterval(keepAliveTimer);
    keepAliveTimer = window.setInterval(keepAliveIfDue, KEEPALIVE_CHECK_MS);
  }

  // Forgets the token and everything shown with it; back to the login with `text`.
  function endSession(text, kind) {
    session = null;
    saveSession();
    window.clearTimeout(refreshTimer);
    window.clearInterval(keepAliveTimer);
    refreshTimer = 0;
    keepAliveTimer = 0;
    alerts.clear();
    groups.clear();
    selected.clear();
    el.groups.replaceChildren();
    el.results.replaceChildren();
    el.resultsBox.hidden = true;
    el.selectionComment.value = "";
    el.search.value = "";
    el.level.value = "";
    updateSelection();
    show("login");
    say(text, kind || "warn");
    el.phone.focus();
  }

  // Ends the login at the portal, then forgets it here whatever the portal answered. A token the
  // portal no longer takes (401) has ended already.
  async function logout() {
    if (!session) return;
    const s = session;
    el.logout.disabled = true;
    let ended = false;
    try {
      const answer = await call("POST", "logout", {query: queryOf(s), auth: true});
      ended = answer.status === 200 || answer.status === 401;
    } catch (e) {
      ended = false;
    } finally {
      el.logout.disabled = false;
    }
    if (session !== s) return;  // the login ended meanwhile
    endSession(ended ? TEXT.loggedOut : TEXT.loggedOutHere, ended ? "info" : "warn");
  }

  // --- login ---------------------------------------------------------------------------------

  // The number to send: digits only, without the chosen country's code when it was typed.
  function nationalNumber(typed, country) {
    let t = typed.trim().replace(/[\s().\-/]/g, "");
    const region = regions.find((r) => r.region === country);
    if (t.startsWith("+") || t.startsWith("00")) {
      t = t.replace(/^(\+|00)/, "");
      const code = region ? String(region.code) : "";
      if (!code || !t.startsWith(code)) return {error: "The number starts with another country code than " +
        (region ? region.name + "'s (+" + code + ")" : "the chosen country's") +
        ". Choose the country in the list and type the number without its code."};
      t = t.slice(code.length);
    }
    if (!/^[0-9]{4,15}$/.test(t)) return {error: "Type your phone number in digits (blanks, dashes and brackets are fine)."};
    return {number: t};
  }

  function showCountdown(deadline) {
    const left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    el.countdown.textContent = String(left);
    el.countdownBar.value = left;
    return left;
  }

  async function login(event) {
    event.preventDefault();
    const country = el.country.value;
    const typed = nationalNumber(el.phone.value, country);
    if (typed.error) {
      el.phone.setAttribute("aria-invalid", "true");
      say(typed.error, "error");
      el.phone.focus();
      return;
    }
    el.phone.removeAttribute("aria-invalid");
    const region = regions.find((r) => r.region === country);
    const shown = (region ? "+" + region.code + " " : "") + typed.number;
    el.waitPhone.textContent = shown;
    show("waiting");
    say("A login question was texted to " + shown + ". Answer YES to the text you just received.", "info");
    const deadline = Date.now() + LOGIN_WAIT_S * 1000;
    showCountdown(deadline);
    const ticker = window.setInterval(() => showCountdown(deadline), 250);
    let answer;
    try {
      answer = await call("GET", "auth", {query: {phone: typed.number, country}, limit: LOGIN_LIMIT_MS});
    } catch (e) {
      answer = null;
    } finally {
      window.clearInterval(ticker);
    }
    show("login");
    el.phone.focus();
    if (!answer) {
      say(TEXT.unreachable, "error");
      return;
    }
    switch (answer.status) {
      case 200: {
        let doc = null;
        try { doc = JSON.parse(answer.text); } catch (e) { doc = null; }
        if (doc && doc.response === "YES" && doc.token) {
          startSession({token: doc.token, phone: typed.number, country, number: doc.phone},
            "You are logged in. The list refreshes every 15 seconds.");
        } else if (doc && doc.response === "NO") {
          say(TEXT.answeredNo, "warn");
        } else {
          say(TEXT.answeredOther, "warn");
        }
        return;
      }
      case 408: say(TEXT.timeout, "warn"); return;
      case 409: say(TEXT.pending, "warn"); return;
      case 429: say(TEXT.tooMany, "warn"); return;
      case 501: say(TEXT.closing, "warn"); return;
      case 400:
        say(/no employee/i.test(answer.text) ? TEXT.noEmployee : "The portal refused the login: " + answer.text.trim(), "error");
        return;
      case 500: say(TEXT.internal, "error"); return;
      default: say("Unexpected answer " + answer.status + ": " + answer.text.trim(), "error");
    }
  }

  // --- keep-alive ----------------------------------------------------------------------------

  async function keepAliveIfDue() {
    if (!session || document.visibilityState !== "visible") return;
    if (Date.now() - session.keptAlive < KEEPALIVE_MS) return;
    const token = session.token;
    let answer;
    try {
      answer = await call("POST", "keepalive", {body: {token}});
    } catch (e) {
      return;  // tried again at the next check
    }
    if (!session || session.token !== token) return;
    if (answer.status === 200) {
      session.keptAlive = Date.now();
      saveSession();
    } else if (answer.status === 408) {
      endSession(TEXT.expired);
    } else if (answer.status === 400 && /no employee/i.test(answer.text)) {
      endSession(TEXT.refused);
    }
  }

  // --- alerts --------------------------------------------------------------------------------

  function scheduleRefresh(delay) {
    window.clearTimeout(refreshTimer);
    refreshTimer = window.setTimeout(() => {
      refreshTimer = 0;
      if (document.visibilityState === "visible") refresh();
      else scheduleRefresh(REFRESH_MS);
    }, delay);
  }

  // Answers that end the login; true when this one did.
  function endedByAnswer(answer) {
    switch (answer.status) {
      case 401: endSession(TEXT.refused); return true;
      case 412: case 408: endSession(TEXT.expired); return true;
      case 400:
        if (/no employee/i.test(answer.text)) { endSession(TEXT.noEmployee); return true; }
        return false;
      default: return false;
    }
  }

  // Fetches the list and shows it; one at a time (a request during one runs once after it).
  function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return refreshing;
    }
    refreshing = (async () => {
      try {
        do {
          refreshAgain = false;
          await refreshOnce();
        } while (refreshAgain && session);
      } finally {
        refreshing = null;
        if (session) scheduleRefresh(REFRESH_MS);
      }
    })();
    return refreshing;
  }

  async function refreshOnce() {
    if (!session) return;
    const token = session.token;
    el.groups.setAttribute("aria-busy", "true");
    let answer;
    try {
      answer = await call("GET", "alerts", {query: queryOf(session), auth: true});
    } catch (e) {
      answer = null;
    } finally {
      el.groups.removeAttribute("aria-busy");
    }
    if (!session || session.token !== token) return;
    if (!answer) {
      say(TEXT.unreachable + " The list below may be out of date.", "error");
      return;
    }
    if (endedByAnswer(answer)) return;
    if (answer.status !== 200) {
      say(answer.status === 500 ? TEXT.internal : "The portal answered " + answer.status + ": " + answer.text.trim(), "error");
      return;
    }
    let doc = {};
    if (answer.text.trim() !== "") {
      try {
        doc = JSON.parse(answer.text);
      } catch (e) {
        say("The portal's list could not be read.", "error");
        return;
      }
    }
    if (el.message.classList.contains("error")) say("");
    const list = [];
    Object.keys(doc || {}).forEach((id) => {
      const a = doc[id] || {};
      list.push({
        id,
        hive: String(a.hive == null ? "" : a.hive),
        level: String(a.alert_level == null ? "" : a.alert_level),
        message: String(a.message == null ? "" : a.message),
        received: String(a.received == null ? "" : a.received),
        comments: a.comments == null ? "" : String(a.comments),
      });
    });
    render(list);
    loaded += 1;
    el.body.dataset.loaded = String(loaded);
    el.updated.textContent = "Updated " + new Date().toLocaleTimeString();
  }

  function levelWord(level) {
    return level ? level.charAt(0).toUpperCase() + level.slice(1) : "Unknown";
  }

  function levelClass(level) {
    return LEVELS.includes(level) ? "level-" + level : "level-other";
  }

  // Comments are appended as "[Last, First] text" joined by "; "; the portal stores "; [" inside a
  // text as "; \[", so that no text passes for a further comment signed by someone else. Each
  // comment is shown as its author typed it.
  function splitComments(text) {
    return text ? text.split(/; (?=\[)/).map((c) => c.split("; \\[").join("; [")) : [];
  }

  function newCard(a) {
    const card = document.createElement("li");
    card.className = "alert";
    card.dataset.id = a.id;
    const head = document.createElement("div");
    head.className = "alert-head";
    const check = document.createElement("input");
    check.type = "checkbox";
    check.className = "select";
    check.id = "select-" + a.id;
    const checkLabel = document.createElement("label");
    checkLabel.htmlFor = check.id;
    checkLabel.className = "select-label";
    const checkText = document.createElement("span");
    checkText.className = "visually-hidden";
    checkLabel.append("Select", checkText);
    const level = document.createElement("span");
    level.className = "level";
    const received = document.createElement("span");
    received.className = "received";
    head.append(check, checkLabel, level, received);
    const text = document.createElement("p");
    text.className = "text";
    text.id = "text-" + a.id;
    const comments = document.createElement("ul");
    comments.className = "comments";
    comments.setAttribute("aria-label", "Comments");
    const act = document.createElement("div");
    act.className = "act";
    const commentLabel = document.createElement("label");
    commentLabel.htmlFor = "comment-" + a.id;
    commentLabel.textContent = "Comment (optional)";
    const comment = document.createElement("input");
    comment.type = "text";
    comment.className = "comment";
    comment.id = "comment-" + a.id;
    comment.autocomplete = "off";
    const buttons = document.createElement("div");
    buttons.className = "buttons";
    const ack = document.createElement("button");
    ack.type = "button";
    ack.className = "ack primary";
    ack.textContent = "Acknowledge";
    const note = document.createElement("button");
    note.type = "button";
    note.className = "note";
    note.textContent = "Comment only";
    buttons.append(ack, note);
    act.append(commentLabel, comment, buttons);
    const answer = document.createElement("p");
    answer.className = "answer";
    answer.setAttribute("role", "status");
    card.append(head, text, comments, act, answer);

    check.addEventListener("change", () => {
      if (check.checked) selected.add(a.id); else selected.delete(a.id);
      updateSelection();
    });
    ack.addEventListener("click", () => act1(a.id, true));
    note.addEventListener("click", () => act1(a.id, false));
    const parts = {check, checkText, level, received, text, comments, comment, ack, note, answer};
    ack.setAttribute("aria-describedby", text.id);
    note.setAttribute("aria-describedby", text.id);
    return {card, parts};
  }

  function fillCard(entry, a) {
    const p = entry.parts;
    const old = entry.data;
    if (!old || old.level !== a.level) {
      p.level.textContent = levelWord(a.level);
      entry.card.className = "alert " + levelClass(a.level);
    }
    if (!old || old.received !== a.received) p.received.textContent = a.received;
    if (!old || old.message !== a.message) p.text.textContent = a.message;
    if (!old || old.message !== a.message || old.hive !== a.hive) {
      p.checkText.textContent = ": " + a.hive + ", " + a.message;
      p.comment.setAttribute("aria-label", "Comment on " + a.message + " (optional)");
    }
    if (!old || old.comments !== a.comments) {
      p.comments.replaceChildren(...splitComments(a.comments).map((c) => {
        const li = document.createElement("li");
        li.textContent = c;
        return li;
      }));
      p.comments.hidden = !a.comments;
    }
    entry.data = a;
  }

  function newGroup(hive) {
    const section = document.createElement("section");
    section.className = "hive";
    section.dataset.hive = hive;
    const heading = document.createElement("h3");
    const name = document.createElement("span");
    name.textContent = hive || "(no hive)";
    const count = document.createElement("span");
    count.className = "count";
    heading.append(name, count);
    const list = document.createElement("ol");
    list.className = "alert-list";
    section.append(heading, list);
    return {section, list, heading, count};
  }

  // The card nearest the top of the window and where it is, so that a refresh can put it back.
  function scrollAnchor() {
    let best = null;
    for (const entry of alerts.values()) {
      if (entry.card.hidden || !entry.card.isConnected) continue;
      const r = entry.card.getBoundingClientRect();
      if (r.height > 0 && r.bottom > 0 && (!best || r.top < best.top)) best = {card: entry.card, top: r.top};
    }
    return best;
  }

  function newestFirst(a, b) {
    if (a.received !== b.received) return a.received < b.received ? 1 : -1;
    return a.id < b.id ? -1 : 1;
  }

  // Shows the list, reusing the cards already shown: what is typed and where the focus is stay,
  // and the card at the top of the window stays where it was.
  function render(list) {
    const anchor = scrollAnchor();
    const active = document.activeElement;
    const seen = new Set(list.map((a) => a.id));
    for (const [id, entry] of alerts) {
      if (seen.has(id)) continue;
      if (entry.card.contains(active)) el.alertsTitle.focus();
      entry.card.remove();
      alerts.delete(id);
      selected.delete(id);
    }
    const byHive = new Map();
    list.forEach((a) => {
      if (!byHive.has(a.hive)) byHive.set(a.hive, []);
      byHive.get(a.hive).push(a);
    });
    const hives = Array.from(byHive.keys()).sort((x, y) => x.localeCompare(y));
    for (const [hive, g] of groups) {
      if (!byHive.has(hive)) {
        g.section.remove();
        groups.delete(hive);
      }
    }
    let previous = null;
    hives.forEach((hive) => {
      let g = groups.get(hive);
      if (!g) {
        g = newGroup(hive);
        groups.set(hive, g);
      }
      const wanted = previous ? previous.nextSibling : el.groups.firstChild;
      if (wanted !== g.section) el.groups.insertBefore(g.section, wanted);
      previous = g.section;
      let before = null;
      byHive.get(hive).sort(newestFirst).forEach((a) => {
        let entry = alerts.get(a.id);
        if (!entry) {
          entry = newCard(a);
          alerts.set(a.id, entry);
        }
        fillCard(entry, a);
        const at = before ? before.nextSibling : g.list.firstChild;
        if (at !== entry.card) g.list.insertBefore(entry.card, at);
        before = entry.card;
      });
    });
    updateLevels(list);
    applyFilter();
    if (anchor && anchor.card.isConnected && !anchor.card.hidden) {
      const moved = anchor.card.getBoundingClientRect().top - anchor.top;
      if (moved !== 0) window.scrollBy(0, moved);
    }
  }

  function updateLevels(list) {
    const present = new Set(list.map((a) => a.level).filter((l) => l));
    const chosen = el.level.value;
    if (chosen) present.add(chosen);
    const ordered = Array.from(present).sort((a, b) => {
      const ia = LEVELS.indexOf(a), ib = LEVELS.indexOf(b);
      return (ia < 0 ? 99 : ia) - (ib < 0 ? 99 : ib) || a.localeCompare(b);
    });
    const have = Array.from(el.level.options).slice(1).map((o) => o.value);
    if (have.join("\n") === ordered.join("\n")) return;
    const options = ordered.map((l) => {
      const o = document.createElement("option");
      o.value = l;
      o.textContent = levelWord(l);
      return o;
    });
    el.level.replaceChildren(el.level.options[0], ...options);
    el.level.value = chosen;
  }

  // Hides what the level and the search leave out (hidden cards keep what is typed in them).
  function applyFilter() {
    const level = el.level.value;
    const words = el.search.value.trim().toLowerCase().split(/\s+/).filter((w) => w);
    let shown = 0;
    for (const g of groups.values()) {
      let inGroup = 0;
      g.list.querySelectorAll("li.alert").forEach((card) => {
        const entry = alerts.get(card.dataset.id);
        const a = entry.data;
        const hay = (a.hive + "\n" + a.message + "\n" + a.comments + "\n" + a.level + "\n" + a.received).toLowerCase();
        const visible = (!level || a.level === level) && words.every((w) => hay.includes(w));
        card.hidden = !visible;
        if (visible) inGroup += 1;
      });
      g.section.hidden = inGroup === 0;
      const total = g.list.children.length;
      g.count.textContent = inGroup === total ? " (" + total + ")" : " (" + inGroup + " of " + total + ")";
      shown += inGroup;
    }
    const total = alerts.size;
    const hives = groups.size;
    el.summary.textContent = total === 0 ? "" :
      total + (total === 1 ? " open alert" : " open alerts") + " in " + hives + (hives === 1 ? " hive" : " hives") +
      (shown !== total ? ", " + shown + " shown" : "") + ", newest first.";
    el.empty.hidden = shown !== 0;
    el.empty.textContent = total === 0 ? "No open alerts for your hives." : "No alert matches the level and search.";
    updateSelection();
  }

  function shownSelection() {
    return Array.from(selected).filter((id) => {
      const entry = alerts.get(id);
      return entry && !entry.card.hidden;
    });
  }

  function updateSelection() {
    const n = shownSelection().length;
    el.selectionBar.hidden = n === 0;
    el.selectionCount.textContent = n + (n === 1 ? " alert selected" : " alerts selected");
    // Buttons are never disabled while a request is under way (that would drop the keyboard's
    // focus); a second request waits for the first to be answered instead.
    el.ackSelected.disabled = n === 0;
    el.commentSelected.disabled = n === 0;
    const shown = Array.from(alerts.values()).filter((e) => !e.card.hidden);
    el.selectAll.checked = shown.length > 0 && shown.every((e) => selected.has(e.data.id));
    el.selectAll.indeterminate = !el.selectAll.checked && shown.some((e) => selected.has(e.data.id));
    el.selectAll.disabled = shown.length === 0;
    alerts.forEach((entry, id) => {
      entry.parts.check.checked = selected.has(id);
    });
  }

  // --- acknowledge and comment ---------------------------------------------------------------

  function act1(id, ack) {
    const entry = alerts.get(id);
    if (!entry) return;
    const comment = entry.parts.comment.value.trim();
    if (!ack && !comment) {
      entry.parts.answer.textContent = "Type a comment first.";
      entry.parts.answer.className = "answer warn";
      entry.parts.comment.focus();
      return;
    }
    post([id], ack, comment, () => { entry.parts.comment.value = ""; });
  }

  function actSelected(ack) {
    const ids = shownSelection();
    if (ids.length === 0) return;
    const comment = el.selectionComment.value.trim();
    if (!ack && !comment) {
      say("Type the comment for the selected alerts first.", "warn");
      el.selectionComment.focus();
      return;
    }
    post(ids, ack, comment, () => { el.selectionComment.value = ""; });
  }

  async function post(ids, ack, comment, clear) {
    if (!session) return;
    if (busy) {
      say("The portal is still answering the last request; try again in a moment.", "info", true);
      return;
    }
    const token = session.token;
    const body = {};
    ids.forEach((id) => { body[id] = {ack, comments: comment}; });
    const described = new Map(ids.map((id) => [id, alerts.get(id).data]));
    busy = true;
    el.groups.setAttribute("aria-busy", "true");
    let answer;
    try {
      answer = await call("POST", "alerts", {query: queryOf(session), auth: true, body});
    } catch (e) {
      answer = null;
    } finally {
      busy = false;
      el.groups.removeAttribute("aria-busy");
    }
    if (!session || session.token !== token) return;
    if (!answer) {
      say(TEXT.unreachable + " Nothing was sent.", "error");
      return;
    }
    if (endedByAnswer(answer)) return;
    if (answer.status !== 200) {
      say(answer.status === 500 ? TEXT.internal : "The portal refused the request: " + answer.text.trim(), "error");
      return;
    }
    let results = {};
    try { results = JSON.parse(answer.text) || {}; } catch (e) { results = {}; }
    const lines = [];
    let good = 0;
    ids.forEach((id) => {
      const ok = results[id] === true;
      const text = ack ? (ok ? TEXT.acked : TEXT.notAcked) : (ok ? TEXT.commented : TEXT.notCommented);
      if (ok) good += 1;
      const a = described.get(id);
      lines.push({a, text, ok});
      const entry = alerts.get(id);
      if (!entry) return;
      if (ack && ok) {
        // Acknowledged: it leaves the list.
        if (entry.card.contains(document.activeElement)) el.alertsTitle.focus();
        entry.card.remove();
        alerts.delete(id);
        selected.delete(id);
      } else {
        entry.parts.answer.textContent = text;
        entry.parts.answer.className = "answer " + (ok ? "ok" : "error");
      }
    });
    // An answered acknowledgement took its comment (or the alert has gone); a comment that was not
    // added stays in its field for another try.
    if (ack || good > 0) clear();
    // A selection's answers are listed together; a single alert's answer stays on its card.
    showResults(ids.length > 1 ? lines : []);
    const what = ack ? "acknowledged" : "commented";
    say(ids.length === 1 ? lines[0].a.message + ": " + lines[0].text :
      good + " of " + ids.length + " alerts " + what + (good < ids.length ? "; see the answers below." : "."),
    good === ids.length ? "ok" : "warn", true);
    // The groups and counts follow at once; the list is then read again.
    for (const [hive, g] of groups) {
      if (g.list.children.length === 0) {
        g.section.remove();
        groups.delete(hive);
      }
    }
    applyFilter();
    // The focus was on something that has gone (an acknowledged card, the selection's actions).
    const at = document.activeElement;
    if (!at || at === document.body || at.closest("[hidden]")) el.alertsTitle.focus();
    refresh();
  }

  function showResults(lines) {
    el.results.replaceChildren(...lines.map((l) => {
      const li = document.createElement("li");
      li.className = l.ok ? "ok" : "error";
      const what = document.createElement("span");
      what.className = "what";
      what.textContent = l.a.hive + " · " + l.a.message;
      const text = document.createElement("span");
      text.className = "answer-text";
      text.textContent = l.text;
      li.append(what, text);
      return li;
    }));
    el.resultsBox.hidden = lines.length === 0;
  }

  // --- countries -----------------------------------------------------------------------------

  async function loadRegions() {
    let list = [];
    try {
      const res = await fetch(new URL("regions.json", document.baseURI), {cache: "no-cache", credentials: "omit"});
      if (res.ok) list = (await res.json()).regions || [];
    } catch (e) {
      list = [];
    }
    if (list.length === 0) {
      list = [{region: "US", code: 1}];
      say("The list of countries could not be loaded; only the United States is offered.", "warn");
    }
    let names = null;
    try { names = new Intl.DisplayNames([navigator.language || "en", "en"], {type: "region"}); } catch (e) { names = null; }
    regions = list.map((r) => {
      let name = r.region;
      try { name = (names && names.of(r.region)) || r.region; } catch (e) { name = r.region; }
      return {region: r.region, code: r.code, name};
    }).sort((a, b) => a.name.localeCompare(b.name));
    el.country.replaceChildren(...regions.map((r) => {
      const o = document.createElement("option");
      o.value = r.region;
      o.textContent = r.name + " (+" + r.code + ")";
      return o;
    }));
    const fromLanguage = ((navigator.language || "").split("-")[1] || "").toUpperCase();
    const preferred = [session && session.country, fromLanguage, "US"].find((c) => c && regions.some((r) => r.region === c));
    if (preferred) el.country.value = preferred;
  }

  // What the sticky message (top) and the selection's actions (foot) cover is kept out of the way
  // of whatever is scrolled into view, the focus moved by the keyboard among it.
  function keepClearOfBars() {
    const root = document.documentElement.style;
    root.scrollPaddingTop = el.message.textContent ? el.message.offsetHeight + 8 + "px" : "";
    root.scrollPaddingBottom = el.selectionBar.hidden ? "" : el.selectionBar.offsetHeight + 8 + "px";
  }

  // --- wiring --------------------------------------------------------------------------------

  if (window.ResizeObserver) {
    const watch = new ResizeObserver(keepClearOfBars);
    watch.observe(el.message);
    watch.observe(el.selectionBar);
  }

  el.loginForm.addEventListener("submit", login);
  el.logout.addEventListener("click", logout);
  el.refresh.addEventListener("click", () => refresh());
  el.level.addEventListener("change", applyFilter);
  el.search.addEventListener("input", applyFilter);
  el.selectAll.addEventListener("change", () => {
    alerts.forEach((entry, id) => {
      if (entry.card.hidden) return;
      if (el.selectAll.checked) selected.add(id); else selected.delete(id);
    });
    updateSelection();
  });
  el.ackSelected.addEventListener("click", () => actSelected(true));
  el.commentSelected.addEventListener("click", () => actSelected(false));
  el.dismissResults.addEventListener("click", () => {
    el.results.replaceChildren();
    el.resultsBox.hidden = true;
    el.alertsTitle.focus();
  });
  document.addEventListener("visibilitychange", () => {
    if (!session || document.visibilityState !== "visible") return;
    keepAliveIfDue();
    refresh();
  });

  (async function start() {
    session = loadSession();
    await loadRegions();
    if (session) {
      el.phone.value = session.phone;
      startSession(session, "");
    } else {
      show("login");
    }
  })();
})();
