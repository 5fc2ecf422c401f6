// The main window's hook script, run at the start of every document of the window, before the
// page's own scripts, just after the two lines that say how to reach the local bridge.
//
// It gives the service's site the frozen object window.__VELK_BUREAU__, through which the site
// asks the program and commands it (every request goes to the bridge with the fetch saved here),
// and it makes the site behave as the page of a desktop program: the paint signal that stops the
// display watchdog, the program's events relayed as page events, the drop veil, videos played in
// place, the wheel over the site's rows, the sections the window never shows, no engine menu on
// the background, and the offline bar.
//
// Every rejection the site gets is a French sentence (or, for the coded methods, a refusal object
// that reads as one), never an Error.
(() => {
  "use strict";

  // A document that already has the object keeps it, and keeps the two globals too.
  if (window.__VELK_BUREAU__) return;

  const protocole = window.__VELK_PONT_PROTOCOLE__ === true;
  try { delete window.__VELK_PONT_PROTOCOLE__; } catch (_) { /* kept: nothing else to do */ }
  const adresseDonnee = window.__VELK_PONT_ADRESSE__;
  const adresseDuProgramme = typeof adresseDonnee === "string" && adresseDonnee !== "";
  const adresse = adresseDuProgramme ? adresseDonnee : "velk-bureau://";
  try { delete window.__VELK_PONT_ADRESSE__; } catch (_) { /* kept: nothing else to do */ }

  const chercher = typeof window.fetch === "function" ? window.fetch.bind(window) : null;

  // The site's origin, as the shell gave it to every page; without it no origin check passes.
  const SITE = (() => {
    try {
      const o = window.__VELK_SITE__;
      return typeof o === "string" ? o : null;
    } catch (_) {
      return null;
    }
  })();
  const HOTE_SITE = (() => {
    if (SITE === null) return "";
    try { return new URL(SITE).hostname; } catch (_) { return SITE; }
  })();
  const bonneOrigine = () => {
    try {
      return SITE !== null && window.location.origin === SITE;
    } catch (_) {
      return false;
    }
  };

  const PHRASE_ORIGINE = `Le pont VELK n'est offert qu'à ${HOTE_SITE}.`;
  const INJOIGNABLE = "Le bureau VELK n'est pas joignable sur cet ordinateur.";
  const ILLISIBLE = "Le bureau VELK a répondu de façon illisible.";
  const REFUSEE = "Le bureau VELK a refusé la demande.";

  // The constructors and functions of the document as they are now, before a page script can
  // replace them.
  const Requete = window.Request;
  const Reponse = window.Response;
  const Evenement = window.CustomEvent;
  const auProchainDessin = typeof window.requestAnimationFrame === "function"
    ? window.requestAnimationFrame.bind(window) : null;
  const nomDe = (x) => Object.prototype.toString.call(x);

  // --- Bodies the bridge can read ---------------------------------------------------------
  //
  // The web engine of this platform ends the whole program when the bridge reads a body that
  // holds a Blob (a File, or a form with a file). Such bodies leave for the bridge as the bytes
  // they stand for; every other request goes out untouched.

  const base = (() => { try { return new URL(adresse); } catch (_) { return null; } })();
  const versPont = (texte) => {
    if (base === null) return false;
    try {
      const u = new URL(texte, document.baseURI);
      if (u.protocol !== base.protocol) return false;
      // The program's own scheme answers under one host only, but any host of it reaches the
      // handler: every address of the scheme counts.
      return (base.protocol !== "https:" && base.protocol !== "http:") || u.host === base.host;
    } catch (_) {
      return false;
    }
  };
  const estBlob = (x) => {
    const n = nomDe(x);
    return n === "[object Blob]" || n === "[object File]";
  };
  const aConvertir = (corps) => {
    if (corps === null || corps === undefined || typeof corps !== "object") return false;
    if (estBlob(corps)) return true;
    if (nomDe(corps) !== "[object FormData]") return false;
    try {
      for (const valeur of corps.values()) if (estBlob(valeur)) return true;
    } catch (_) { /* not a form after all */ }
    return false;
  };
  // The bytes of a body, with the content type the browser would have sent with it.
  const enOctets = (corps) => {
    const r = new Reponse(corps);
    return r.arrayBuffer().then((octets) => ({ octets, type: r.headers.get("content-type") }));
  };

  if (chercher !== null && typeof Requete === "function" && typeof Reponse === "function") {
    const fetchDuDocument = window.fetch;
    const estRequete = (x) => nomDe(x) === "[object Request]";
    window.fetch = function fetch(entree, init) {
      let convertir = false;
      try {
        const requete = estRequete(entree);
        if (versPont(requete ? entree.url : String(entree))) {
          const corps = init === null || init === undefined ? undefined : init.body;
          // A request object to the bridge may hold any body: its bytes go instead.
          convertir = aConvertir(corps) || (corps === undefined && requete &&
            entree.method !== "GET" && entree.method !== "HEAD" && entree.body !== null);
        }
      } catch (_) {
        convertir = false;
      }
      if (!convertir) return fetchDuDocument.apply(this === undefined ? window : this, arguments);
      return (async () => {
        const q = new Requete(entree, init);
        const octets = await q.arrayBuffer();
        return fetchDuDocument.call(window, q.url, {
          method: q.method, headers: q.headers, body: octets, mode: q.mode,
          credentials: q.credentials, cache: q.cache, redirect: q.redirect,
          referrer: q.referrer, referrerPolicy: q.referrerPolicy, integrity: q.integrity,
          keepalive: q.keepalive, signal: q.signal,
        });
      })();
    };
  }

  const XHR = window.XMLHttpRequest;
  if (typeof XHR === "function" && XHR.prototype && typeof Reponse === "function") {
    const proto = XHR.prototype;
    const { open: ouvrirXhr, send: envoyerXhr, abort: abandonnerXhr,
      setRequestHeader: poserEnteteXhr } = proto;
    // Per request: whether it goes to the bridge, whether it is synchronous, whether the page
    // gave its own content type, whether it was abandoned while its body was being read.
    const etats = new WeakMap();
    proto.open = function open(methode, url) {
      let pont = false;
      try { pont = versPont(String(url)); } catch (_) { pont = false; }
      etats.set(this, {
        pont, synchrone: arguments.length > 2 && !arguments[2], type: false, abandon: false,
      });
      return ouvrirXhr.apply(this, arguments);
    };
    proto.setRequestHeader = function setRequestHeader(nom) {
      const etat = etats.get(this);
      try {
        if (etat && String(nom).toLowerCase() === "content-type") etat.type = true;
      } catch (_) { /* the engine refuses it below */ }
      return poserEnteteXhr.apply(this, arguments);
    };
    proto.abort = function abort() {
      const etat = etats.get(this);
      if (etat) etat.abandon = true;
      return abandonnerXhr.apply(this, arguments);
    };
    proto.send = function send(corps) {
      const etat = etats.get(this);
      if (!etat || !etat.pont || this.readyState !== 1 || !aConvertir(corps)) {
        return envoyerXhr.apply(this, arguments);
      }
      if (etat.synchrone) {
        throw new DOMException("Le pont VELK ne lit ce corps qu'en envoi asynchrone.",
          "NetworkError");
      }
      const xhr = this;
      enOctets(corps).then(({ octets, type }) => {
        if (etats.get(xhr) !== etat || etat.abandon) return;
        if (type && !etat.type) poserEnteteXhr.call(xhr, "Content-Type", type);
        envoyerXhr.call(xhr, octets);
      }).catch(() => {
        if (etats.get(xhr) !== etat || etat.abandon) return;
        try {
          xhr.dispatchEvent(new ProgressEvent("error"));
          xhr.dispatchEvent(new ProgressEvent("loadend"));
        } catch (_) { /* nothing more to say */ }
      });
      return undefined;
    };
  }

  // --- Requests to the bridge ---------------------------------------------------------------

  const texteNonVide = (x) => (typeof x === "string" && x !== "" ? x : null);
  const presentNonVide = (x) => x !== undefined && x !== null && x !== "" &&
    !(Array.isArray(x) && x.length === 0);

  // The rejection of a coded method: it reads as its sentence.
  const refusCode = (corps, phrase) => {
    const lu = corps !== null && typeof corps === "object" ? corps : {};
    const refus = { erreur: texteNonVide(lu.code) ?? "echec", message: phrase };
    if (presentNonVide(lu.proposer)) refus.proposer = lu.proposer;
    Object.defineProperty(refus, "toString", { value: () => phrase, enumerable: false });
    return refus;
  };

  const lireReponse = async (r, code) => {
    if (r.status === 204) return null;
    let texte;
    try {
      texte = await r.text();
    } catch (_) {
      throw INJOIGNABLE;
    }
    let valeur;
    try {
      valeur = JSON.parse(texte);
    } catch (_) {
      throw ILLISIBLE;
    }
    if (r.status >= 200 && r.status <= 299) return valeur;
    const phrase = (valeur !== null && typeof valeur === "object" && texteNonVide(valeur.erreur)) ||
      REFUSEE;
    throw code ? refusCode(valeur, phrase) : phrase;
  };

  const demander = (chemin, corps, code = false) => {
    if (!bonneOrigine()) return Promise.reject(PHRASE_ORIGINE);
    if (!protocole || chercher === null) return Promise.reject(INJOIGNABLE);
    let envoi;
    try {
      envoi = corps === undefined
        ? chercher(adresse + chemin)
        : chercher(adresse + chemin, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(corps),
        });
    } catch (_) {
      // A body that cannot be written as JSON, or a fetch that throws at once: nothing left.
      return Promise.reject(corps === undefined ? INJOIGNABLE : REFUSEE);
    }
    return Promise.resolve(envoi).then((r) => lireReponse(r, code), () => {
      throw INJOIGNABLE;
    });
  };
  const demanderCode = (chemin, corps) => demander(chemin, corps, true);

  // --- Page adjustments -----------------------------------------------------------------------

  const coquille = (() => {
    try { return window.__VELK_COQUILLE__; } catch (_) { return undefined; }
  })();
  const ecouteCoquille = coquille && typeof coquille.listen === "function"
    ? coquille.listen.bind(coquille) : null;
  const ecouter = (nom, rappel) => {
    try {
      // Refused where the access rules say so: the relay stays silent there.
      Promise.resolve(ecouteCoquille(nom, rappel)).catch(() => {});
    } catch (_) { /* the same */ }
  };
  const emettre = (nom, options) => {
    try {
      return window.dispatchEvent(new Evenement(nom, options));
    } catch (_) {
      return true;
    }
  };
  const style = (element, regles) => {
    for (const [propriete, valeur] of Object.entries(regles)) {
      element.style.setProperty(propriete, valeur);
    }
  };
  const POLICES = "-apple-system, system-ui, sans-serif";
  const lienDe = (cible) => {
    try {
      return cible && typeof cible.closest === "function"
        ? cible.closest("a[href], area[href]") : null;
    } catch (_) {
      return null;
    }
  };
  // An element of the script's own at the end of the page's body, from its showing to its
  // taking away; not shown while the page has no body yet.
  const incrustation = (id, texte, regles, attributs = {}) => {
    let element = null;
    return (montrer) => {
      if (!montrer) {
        if (element !== null) {
          element.remove();
          element = null;
        }
        return;
      }
      if ((element !== null && element.isConnected) || !document.body) return;
      element = document.createElement("div");
      element.id = id;
      for (const [nom, valeur] of Object.entries(attributs)) element.setAttribute(nom, valeur);
      element.textContent = texte;
      style(element, regles);
      document.body.appendChild(element);
    };
  };
  const adresseDuLien = (lien) => {
    const h = lien.href;
    return typeof h === "string" ? h : lien.getAttribute("href");
  };
  // The address of the link a click lies inside, read against the page's; null without one.
  const adresseCliquee = (e) => {
    const lien = lienDe(e.target);
    if (lien === null) return null;
    try {
      return new URL(adresseDuLien(lien), window.location.href);
    } catch (_) {
      return null;
    }
  };

  // 1. Paint signal: two frames after the document has content, once per document; the bridge
  // marks the window as painted on the first of the run. Sent wherever the start-up script gave
  // the bridge's address, whatever its scheme.
  if (chercher !== null && adresseDuProgramme && auProchainDessin !== null) {
    // The page's frames as they are when the content is there.
    const image = (f) => (typeof window.requestAnimationFrame === "function"
      ? window.requestAnimationFrame(f) : auProchainDessin(f));
    const peindre = () => {
      image(() => image(() => {
        try {
          Promise.resolve(chercher(adresse + "peint", { mode: "no-cors", cache: "no-store" }))
            .catch(() => {});
        } catch (_) { /* ignored, as its reply is */ }
      }));
    };
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", peindre, { once: true });
    } else {
      peindre();
    }
  }

  // 2. Event relay.
  const RELAIS = [
    ["velk-bureau-etat", "velk-bureau:etat"],
    ["velk-bureau-activites", "velk-bureau:activites"],
    ["velk-bureau-envois", "velk-bureau:envois"],
    ["velk-bureau-envoi-fini", "velk-bureau:envoi-fini"],
    ["velk-bureau-depot", "velk-bureau:depot"],
    ["velk-bureau-ouverture", "velk-bureau:ouverture"],
    ["velk-bureau-export", "velk-bureau:export"],
    ["velk-bureau-maj", "velk-bureau:maj"],
    ["velk-bureau:rendus", "velk-bureau:rendus"],
  ];
  if (ecouteCoquille !== null) {
    for (const [programme, page] of RELAIS) {
      ecouter(programme, (e) => {
        const charge = e ? e.payload : undefined;
        const detail = programme === "velk-bureau-activites" ? {} : (charge || {});
        emettre(page, { detail });
      });
    }
  }

  // 3. Drop veil.
  const voile = incrustation("velk-bureau-survol", "Lâche pour envoyer dans VELK", {
    position: "fixed", inset: "12px", "z-index": "2147483646", display: "flex",
    "align-items": "center", "justify-content": "center", "pointer-events": "none",
    background: "rgba(8,9,11,.72)", border: "2px dashed #5b5d66", "border-radius": "16px",
    color: "#f2f2f3", "font-weight": "600", "font-size": "20px", "font-family": POLICES,
  });
  if (ecouteCoquille !== null) {
    ecouter("velk-bureau-survol", (e) => {
      if (!bonneOrigine()) return;
      const charge = e ? e.payload : undefined;
      voile(Boolean(charge && charge.dedans));
    });
  }

  // 4. The video id of a link, the navigation guard's rule.
  const HOTE_VIDEO_COURT = "youtu.be";
  const HOTE_VIDEO = "youtube.com";
  const HOTE_VIDEO_INTEGRE = "youtube-nocookie.com";
  const HOTES_VIDEO = [HOTE_VIDEO, `www.${HOTE_VIDEO}`, `m.${HOTE_VIDEO}`, `music.${HOTE_VIDEO}`];
  const ID_VIDEO = /^[A-Za-z0-9_-]{11}$/;
  const idVideo = (href) => {
    let u;
    try {
      u = new URL(String(href), window.location.href);
    } catch (_) {
      return null;
    }
    if (u.protocol !== "https:" && u.protocol !== "http:") return null;
    const segments = u.pathname.split("/").filter((s) => s !== "");
    let id = null;
    if (u.hostname === HOTE_VIDEO_COURT) {
      id = segments[0];
    } else if (HOTES_VIDEO.includes(u.hostname)) {
      if (segments[0] === "watch") id = u.searchParams.get("v");
      else if (segments[0] === "shorts" || segments[0] === "live") id = segments[1];
    }
    return typeof id === "string" && ID_VIDEO.test(id) ? id : null;
  };

  // 6. The script's own player.
  let lecteur = null;
  const fermerLecteur = () => {
    if (lecteur === null) return;
    const { racine, touche, focus } = lecteur;
    lecteur = null;
    document.removeEventListener("keydown", touche, true);
    racine.remove();
    try {
      if (focus && typeof focus.focus === "function") focus.focus();
    } catch (_) { /* the focus stays where it is */ }
  };
  const ouvrirLecteur = (id) => {
    if (!document.body) return false;
    fermerLecteur();
    emettre("velk:audio-exclusif", { detail: "clip" });

    const racine = document.createElement("div");
    racine.setAttribute("role", "dialog");
    racine.setAttribute("aria-modal", "true");
    racine.setAttribute("aria-label", "Lecteur vidéo");
    racine.setAttribute("data-velk-lecteur-video", id);
    style(racine, {
      position: "fixed", inset: "0", "z-index": "2147483000", display: "flex",
      "align-items": "center", "justify-content": "center", padding: "24px",
      background: "rgba(8,9,11,.86)",
    });

    const cadre = document.createElement("div");
    style(cadre, {
      position: "relative", width: "min(100%, 1120px)", "aspect-ratio": "16/9",
      background: "#000", "border-radius": "16px", overflow: "hidden",
      "box-shadow": "0 24px 80px rgba(0,0,0,.6)",
    });

    const video = document.createElement("iframe");
    video.title = "Vidéo";
    video.src = `https://www.${HOTE_VIDEO_INTEGRE}/embed/${id}` +
      "?autoplay=1&rel=0&playsinline=1&modestbranding=1&origin=" +
      encodeURIComponent(window.location.origin);
    video.referrerPolicy = "strict-origin-when-cross-origin";
    video.allow = "autoplay; encrypted-media; picture-in-picture; fullscreen";
    video.allowFullscreen = true;
    style(video, {
      position: "absolute", inset: "0", width: "100%", height: "100%", border: "0",
    });

    const fermer = document.createElement("button");
    fermer.type = "button";
    fermer.textContent = "Fermer";
    fermer.setAttribute("aria-label", "Fermer le lecteur");
    style(fermer, {
      position: "absolute", top: "12px", right: "12px", "z-index": "1",
      padding: "8px 14px", "border-radius": "999px",
      border: "1px solid rgba(255,255,255,.25)", background: "rgba(8,9,11,.72)",
      color: "#e8e8ea", "font-size": "14px", "font-family": POLICES, cursor: "pointer",
    });
    fermer.addEventListener("click", () => fermerLecteur());

    cadre.appendChild(video);
    cadre.appendChild(fermer);
    racine.appendChild(cadre);
    racine.addEventListener("click", (e) => {
      if (e.target === racine) fermerLecteur();
    });
    const touche = (e) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        fermerLecteur();
      }
    };
    document.addEventListener("keydown", touche, true);
    lecteur = { racine, touche, focus: document.activeElement };
    document.body.appendChild(racine);
    try {
      fermer.focus();
    } catch (_) { /* the player is open all the same */ }
    return true;
  };

  // 5. Playing a video: true when it is taken care of.
  const lireVideo = (idDonne, href) => {
    try {
      const id = String(idDonne);
      if (!bonneOrigine() || !ID_VIDEO.test(id)) return false;
      const lien = idVideo(href) === id ? String(href)
        : `https://www.${HOTE_VIDEO}/watch?v=${id}`;
      let joueur;
      try { joueur = window.velkLireYoutube; } catch (_) { joueur = undefined; }
      if (typeof joueur === "function") {
        let pris = false;
        try { pris = joueur(lien) === true; } catch (_) { pris = false; }
        if (pris) return true;
        // The site's player refuses the one it already plays: the browser gets it.
        demander("navigateur", { url: lien }).catch(() => {});
        return true;
      }
      if (!emettre("velk-bureau:lire-video", { cancelable: true, detail: { id } })) return true;
      return ouvrirLecteur(id);
    } catch (_) {
      return false;
    }
  };

  // 7. The page function the navigation guard calls.
  try {
    Object.defineProperty(window, "__VELK_BUREAU_LIRE_VIDEO__",
      { value: lireVideo, enumerable: false, writable: false, configurable: false });
  } catch (_) { /* the page took the name first */ }

  // 8. Video clicks, in the capture phase so that the site's own handlers cannot hide them.
  document.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0) return;
    if (e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    if (!bonneOrigine()) return;
    const lien = lienDe(e.target);
    if (lien === null) return;
    const href = adresseDuLien(lien);
    const id = idVideo(href);
    if (id === null) return;
    e.preventDefault();
    lireVideo(id, href);
  }, true);

  // 9. A mostly vertical wheel over the site's rows scrolls the page, and the row never sees it.
  window.addEventListener("wheel", (e) => {
    if (!bonneOrigine() || e.ctrlKey || e.shiftKey) return;
    if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
    const cible = e.target;
    try {
      if (cible && typeof cible.closest === "function" && cible.closest(".ecouter-rangee")) {
        e.stopImmediatePropagation();
      }
    } catch (_) { /* not an element */ }
  }, { capture: true, passive: true });

  // 10. The site's sections that the desktop window never shows.
  const HORS_DU_BUREAU = [
    "/event", "/stage", "/gear", "/deals", "/go",
    "/app/outings", "/app/orders", "/app/referral", "/app/tastes",
  ];
  const PROJETS = "/app/projects";
  const horsDuBureau = (chemin) =>
    HORS_DU_BUREAU.some((h) => chemin === h || chemin.startsWith(`${h}/`));
  const auxProjets = () => {
    try {
      if (bonneOrigine() && horsDuBureau(window.location.pathname)) {
        window.location.replace(PROJETS);
      }
    } catch (_) { /* the page stays */ }
  };
  document.addEventListener("click", (e) => {
    if (!bonneOrigine()) return;
    const u = adresseCliquee(e);
    if (u === null) return;
    if ((u.hostname === HOTE_SITE || u.hostname === `www.${HOTE_SITE}`) &&
        horsDuBureau(u.pathname)) {
      e.preventDefault();
      e.stopImmediatePropagation();
      window.location.assign(PROJETS);
    }
  }, true);
  // The site's router changes pages without a load, out of the navigation guard's sight.
  for (const nom of ["pushState", "replaceState"]) {
    const avant = window.history[nom];
    if (typeof avant === "function") {
      window.history[nom] = function (...args) {
        const r = avant.apply(this, args);
        auxProjets();
        return r;
      };
    }
  }
  window.addEventListener("popstate", auxProjets);
  auxProjets();

  // 11. The engine's menu opens only where it helps: fields, links, media, selected text, or
  // where the site's own menu declined.
  document.addEventListener("contextmenu", (e) => {
    if (e.defaultPrevented) return;
    const cible = e.target;
    try {
      if (cible && typeof cible.closest === "function" && cible.closest(
        'input, textarea, select, [contenteditable=""], [contenteditable="true" i], ' +
        "a[href], img, video, audio")) return;
    } catch (_) { /* not an element */ }
    try {
      const selection = window.getSelection();
      if (selection && String(selection) !== "") return;
    } catch (_) { /* no selection */ }
    e.preventDefault();
  });

  // 12. The offline bar, and links of the site held while the line is down.
  const barreHorsLigne = incrustation("velk-bureau-hors-ligne",
    "Pas de connexion. VELK reprend dès que la ligne revient.", {
      position: "fixed", left: "50%", bottom: "20px", transform: "translateX(-50%)",
      "z-index": "2147483647", background: "#1c1d21", color: "#f2f2f3",
      border: "1px solid #33343a", "border-radius": "10px", padding: "10px 16px",
      "font-weight": "500", "font-size": "13px", "font-family": POLICES,
      "box-shadow": "0 6px 24px rgba(0,0,0,.5)",
    }, { role: "status" });
  window.addEventListener("offline", () => {
    if (bonneOrigine()) barreHorsLigne(true);
  });
  window.addEventListener("online", () => barreHorsLigne(false));
  document.addEventListener("click", (e) => {
    if (window.navigator.onLine || !bonneOrigine()) return;
    const u = adresseCliquee(e);
    if (u === null) return;
    if (u.origin === SITE) {
      e.preventDefault();
      e.stopImmediatePropagation();
      barreHorsLigne(true);
    }
  }, true);

  // --- The object ---------------------------------------------------------------------------

  const id = (x) => encodeURIComponent(String(x));
  const texte = (x) => (x === undefined || x === null ? "" : String(x));
  const commeDonne = (x) => (x === undefined || x === null || x === "" ? "" : x);
  // A method never throws: whatever its arguments, the site gets a promise.
  const promesse = (f) => (...args) => {
    try {
      return f(...args);
    } catch (_) {
      return Promise.reject(bonneOrigine() ? REFUSEE : PHRASE_ORIGINE);
    }
  };

  const bureau = Object.freeze({
    version: protocole ? 8 : 1,
    ouvrir: (url) => {
      if (typeof url !== "string" || !url.startsWith("https://")) return false;
      window.location.href = url;
      return true;
    },
    activites: promesse(() => demander("activites")),
    etat: promesse((projet) => demander(`etat/${id(projet)}`)),
    finder: promesse((projet) => demander(`finder/${id(projet)}`).then(() => true)),
    envois: promesse(() => demander("envois")),
    reglages: promesse(() => demander("reglages")),
    pause: promesse(() => demander("envois/pause", {})),
    reprise: promesse(() => demander("envois/reprise", {})),
    reessayer: promesse((tache) => demander(`envois/reessayer/${id(tache)}`, {})),
    ecrireReglages: promesse((champs) => demander("reglages", champs ?? {})),
    choisirDossier: promesse((pour) => demander("choisir-dossier", pour ?? {})),
    importer: promesse((projet, titre) =>
      demander(`importer/${id(projet)}`, { titre: commeDonne(titre) })),
    envoyerDepot: promesse((depot, projet, titre) =>
      demander(`depots/${id(depot)}/envoyer`, { projet: String(projet), titre: commeDonne(titre) })),
    ouvrirFichier: promesse((fichier) => demander(`ouvrir/${id(fichier)}`, {})),
    ouvrirProjet: promesse((projet, options) => {
      const logiciel = options === undefined || options === null ? undefined : options.logiciel;
      const corps = texte(logiciel) !== "" ? { logiciel: String(logiciel) } : {};
      return demanderCode(`ouvrir-projet/${id(projet)}`, corps);
    }),
    logiciels: promesse(() => demanderCode("logiciels")),
    creerProjet: promesse((projet, titre, logiciel, modele) => {
      const corps = { titre: texte(titre), logiciel: texte(logiciel) };
      if (texte(modele) !== "") corps.modele = String(modele);
      return demanderCode(`creer-projet/${id(projet)}`, corps);
    }),
    creerProjetAbleton: promesse((projet, titre) =>
      demander(`creer-projet-ableton/${id(projet)}`, { titre: texte(titre) })),
    miseAJour: promesse(() => demander("maj")),
    installerMiseAJour: promesse(() => demander("maj/installer", {})),
    rendus: promesse(() => demander("rendus")),
    rendre: promesse((projet, options) =>
      demander(`rendus/${id(projet)}`, { stems: !!(options && options.stems) })),
    enAttente: promesse(() => demander("en-attente")),
    reessayerEnAttente: promesse((projet) => demander(`en-attente/${id(projet)}`, {})),
  });

  try {
    window.__VELK_BUREAU__ = bureau;
  } catch (_) { /* the page holds the name: it keeps it */ }
})();
