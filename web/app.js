"use strict";

const token = location.hash.slice(1);
history.replaceState(null, "", "/");

const el = (id) => document.getElementById(id);
let current = {};

const stateTexts = {
  unpaired: "Noch nicht gekoppelt",
  pending: "Bestätigung im Kundenportal ausstehend",
  reserved: "Instanz wird vorbereitet",
  provisioning: "Instanz wird eingerichtet",
  ready: "Instanz bereit",
  expired: "Aktivierung abgelaufen",
};

async function api(name, body) {
  const response = await fetch("/api/" + name, {
    method: body === undefined ? "GET" : "POST",
    headers: { Authorization: "Local " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: "no-store",
    credentials: "omit",
    signal: AbortSignal.timeout(12000),
  });
  if (!response.ok) throw new Error(await response.text());
  return response.json();
}

function openLink(url) {
  if (!url) return;
  const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.openURL;
  if (bridge) bridge.postMessage(url);
  else window.open(url, "_blank", "noopener,noreferrer");
}

function lanText(s) {
  const policy = (s.profile && s.profile.policy) || {};
  if (policy.ethernet) return "Eigene lokale DHCP-Adresse wird bezogen …";
  if (s.lan_approved) {
    const how = s.active ? "automatisch verbunden" : "erkannt – Poolverbindung wird aufgebaut";
    return "Kundennetz " + policy.lan_cidr + " " + how + ". Geräte nur in Kelvara eintragen.";
  }
  return "Wird nach dem Koppeln automatisch verbunden.";
}

function show(s) {
  current = s;
  el("message").textContent = s.message || "";
  el("status").textContent = s.active ? "Direkt mit dem Pool verbunden" : stateTexts[s.state] || s.state;
  el("binding").textContent = s.profile ? s.profile.pool_id + " · " + s.profile.instance_id : "";
  el("portal").hidden = !s.activation_url || Boolean(s.profile);
  el("connect").hidden = Boolean(s.profile);
  el("open").disabled = !(s.active && s.open_url);
  el("lan").textContent = lanText(s);
  const networks = s.networks || [];
  el("network-choice").hidden = networks.length <= 1;
  const list = el("networks");
  const remembered = list.value;
  list.replaceChildren();
  for (const n of networks) {
    const option = document.createElement("option");
    option.value = n.interface + "|" + n.cidr;
    option.textContent = n.interface + " · " + n.cidr;
    list.append(option);
  }
  const wanted = s.network || remembered;
  if ([...list.options].some((o) => o.value === wanted)) list.value = wanted;
}

async function refresh() {
  try {
    show(await api("state"));
  } catch (e) {
    el("message").textContent = e.message;
  }
}

function wire(id, action) {
  el(id).addEventListener("click", async () => {
    const button = el(id);
    button.disabled = true;
    try {
      await action();
      await refresh();
    } catch (e) {
      el("message").textContent = e.message;
    } finally {
      button.disabled = false;
      if (id === "open") button.disabled = !(current.active && current.open_url);
    }
  });
}

wire("connect", async () => {
  await api("connect", {});
  await refresh();
  openLink(current.activation_url);
});
wire("portal", async () => openLink(current.activation_url));
wire("open", async () => openLink(current.open_url));
el("networks").addEventListener("change", async () => {
  try {
    await api("select-network", { network: el("networks").value });
    await refresh();
  } catch (e) {
    el("message").textContent = e.message;
  }
});

refresh();
setInterval(refresh, 3000);
