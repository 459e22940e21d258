// The trace's stepper (tovelix._stepper): moves through the steps of one
// backward() pass, one click at a time.
//
// Each stepper on the page carries its steps as JSON in a script element of
// class tvx-data. This script starts every stepper on the page that has not
// started yet, so that a page with several steppers may hold it several times.
(function () {
  "use strict";

  function start(root) {
    root.setAttribute("data-started", "");
    const data = JSON.parse(root.querySelector("script.tvx-data").textContent);
    const prefix = root.id;
    const slider = root.querySelector(".tvx-slider");
    const where = root.querySelector(".tvx-where");
    const say = root.querySelector(".tvx-say");
    const tableBox = root.querySelector(".tvx-table");
    const rows = root.querySelectorAll("tr[data-step]");
    const sayStart = say.textContent;
    const n = data.steps.length;

    function box(i) {
      return document.getElementById(prefix + "-n" + i);
    }
    function edge(k) {
      return document.getElementById(prefix + "-e" + k);
    }
    function gradText(i) {
      const g = box(i);
      if (!g) return null;
      const texts = g.getElementsByTagName("text");
      for (let t = 0; t < texts.length; t++) {
        if (texts[t].textContent.indexOf("grad") === 0) return texts[t];
      }
      return null;
    }
    function setGrad(i, text) {
      const t = gradText(i);
      if (t) t.textContent = text;
    }
    function labelLines(k) {
      const e = edge(k);
      return e ? e.getElementsByTagName("text") : [];
    }

    // Position 0 is the start of the pass, position p the state after step p.
    function show(p) {
      for (let i = 0; i < data.initial.length; i++) {
        setGrad(i, data.initial[i]);
        const b = box(i);
        if (b) b.classList.remove("tvx-current", "tvx-done");
      }
      root.querySelectorAll(".tvx-carry").forEach(function (e) {
        e.classList.remove("tvx-carry");
      });
      root.querySelectorAll("g.edge").forEach(function (e) {
        const lines = e.getElementsByTagName("text");
        if (lines.length > 1) lines[lines.length - 1].textContent = "\u00b7";
      });
      if (data.start >= 0) setGrad(data.start, "grad 1");
      let current = data.start;
      for (let s = 0; s < p; s++) {
        const step = data.steps[s];
        if (step.box >= 0 && box(step.box)) box(step.box).classList.add("tvx-done");
        step.grad.forEach(function (u) {
          setGrad(u[0], u[1]);
        });
        step.updates.forEach(function (u) {
          setGrad(u[0], u[1]);
        });
        step.edges.forEach(function (e) {
          const lines = labelLines(e[0]);
          if (lines.length > 1) lines[lines.length - 1].textContent = e[1];
          if (s === p - 1 && edge(e[0])) edge(e[0]).classList.add("tvx-carry");
        });
        current = step.box;
      }
      if (current >= 0 && box(current)) {
        box(current).classList.remove("tvx-done");
        box(current).classList.add("tvx-current");
      }
      slider.value = p;
      where.textContent = p === 0 ? "start: 0 of " + n : "step " + p + " of " + n;
      say.textContent = p === 0 ? sayStart : data.steps[p - 1].say;
      let first = null;
      rows.forEach(function (r) {
        const on = p > 0 && Number(r.getAttribute("data-step")) === data.steps[p - 1].row;
        r.classList.toggle("tvx-row-current", on);
        if (on && first === null) first = r;
      });
      if (first) {
        const top = first.offsetTop - tableBox.clientHeight / 3;
        tableBox.scrollTop = top > 0 ? top : 0;
      }
      root.setAttribute("data-position", String(p));
    }

    root.querySelector(".tvx-prev").addEventListener("click", function () {
      show(Math.max(0, Number(slider.value) - 1));
    });
    root.querySelector(".tvx-next").addEventListener("click", function () {
      show(Math.min(n, Number(slider.value) + 1));
    });
    slider.addEventListener("input", function () {
      show(Number(slider.value));
    });
    show(0);
  }

  document.querySelectorAll(".tvx-stepper:not([data-started])").forEach(start);
})();
