// The trace's stepper (tovelix._stepper): moves through the steps of one
// backward() pass, one click or key at a time, with a focus view of the node
// being handled (Note [The focus view] in tovelix._focus), the whole graph
// where it fits, the table, and a quiz.
//
// Each stepper on the page carries its steps as JSON in a script element of
// class tvx-data. This script starts every stepper on the page that has not
// started yet, so that a page with several steppers may hold it several times.
(function () {
  "use strict";

  function num(text) { return Number(text); }

  function esc(text) {
    return String(text).replace(/&/g, "&amp;").replace(/[<]/g, "&lt;").replace(/>/g, "&gt;");
  }

  function digits(text) {
    const m = text.replace(/^[-+]?/, "").split(/e/i)[0].replace(".", "").replace(/^0+/, "");
    return m.length;
  }

  function answerOf(s) { return s[2][0]; }
  // Right: the same float32 number, or the answer to the digits written (at least 3).
  function isRight(typed, answer) {
    const x = Number(typed), a = Number(answer);
    if (typed.trim() === "" || isNaN(x)) return isNaN(a) && /nan/i.test(typed);
    if (Math.fround(x) === Math.fround(a)) return true;
    const k = digits(typed.trim());
    if (k < 3 || x === 0) return false;
    const unit = Math.pow(10, Math.floor(Math.log10(Math.abs(x))) - k + 1);
    return Math.abs(x - a) <= unit / 2;
  }

  function stack(items) {
    let h = 0;
    items.forEach(function (e) { h += e.box.h + 14; });
    return h;
  }

  // As Python's "%.{digits}g" writes it (4 digits unless given).
  function fmt(text, places) {
    const x = num(text);
    if (!isFinite(x)) return isNaN(x) ? "nan" : (x > 0 ? "inf" : "-inf");
    if (x === 0) return (1 / x < 0) ? "-0" : "0";
    const s = x.toPrecision(places || 4);
    if (s.indexOf("e") >= 0) {
      const parts = s.split("e");
      const mantissa = parts[0].indexOf(".") >= 0 ? parts[0].replace(/\.?0+$/, "") : parts[0];
      const exponent = Number(parts[1]);
      return mantissa + "e" + (exponent < 0 ? "-" : "+") + (Math.abs(exponent) < 10 ? "0" : "") + Math.abs(exponent);
    }
    return s.indexOf(".") >= 0 ? s.replace(/\.?0+$/, "") : s;
  }

  function paren(text) { return num(text) < 0 ? "(" + fmt(text) + ")" : fmt(text); }

  function six(text) { return fmt(text, 6); }

  function start(root) {
    root.setAttribute("data-started", "");
    const data = JSON.parse(root.querySelector("script.tvx-data").textContent);
    const prefix = root.id;
    // The start of a closing tag: written out, it would end the script element.
    const CLOSE = "\u003c/";
    const F = data.focus;
    const slider = root.querySelector(".tvx-slider");
    const where = root.querySelector(".tvx-where");
    const say = root.querySelector(".tvx-say");
    const focusBox = root.querySelector(".tvx-focus");
    const tableBox = root.querySelector(".tvx-table");
    const quizToggle = root.querySelector(".tvx-quiz-toggle");
    const quizBox = root.querySelector(".tvx-quiz");
    const quizInput = root.querySelector(".tvx-answer");
    const quizAsk = root.querySelector(".tvx-ask");
    const quizVerdict = root.querySelector(".tvx-verdict");
    const quizScore = root.querySelector(".tvx-score");
    const sayStart = say.textContent;

    // ---- what the steps say, worked out once (Note [The focus view]) ------------------
    // One pass over the steps with the engine's float32 arithmetic, into flat arrays:
    // a step's node, the gradient it holds and its number; a contribution's
    // operand, derivative, amount and the operand's gradient before and after.
    const count = F.values.length;
    const n = F.steps.length;
    const values = F.values;
    let made0 = 0;
    for (let k = 0; k < n; k++) made0 += F.steps[k][1].length;
    const sNode = new Int32Array(n), sNumber = new Int32Array(n), sFirst = new Int32Array(n + 1);
    const sHeld = new Float64Array(n);
    const cOperand = new Int32Array(made0), cStep = new Int32Array(made0), cNext = new Int32Array(made0);
    const cD = new Float64Array(made0), cAmount = new Float64Array(made0);
    const cBefore = new Float64Array(made0), cAfter = new Float64Array(made0);
    const initial = new Float64Array(count), grad = new Float64Array(count);
    const firstIn = new Int32Array(count).fill(-1), lastIn = new Int32Array(count).fill(-1);
    const stepOf = new Int32Array(count); // the position of a node's (first) step, or 0
    // Another engine's steps are in double precision throughout (F.exact).
    const exact = F.exact === true;
    const round = exact ? Number : function (x) { return Math.fround(Number(x)); };
    for (const key in F.initial) initial[Number(key)] = round(F.initial[key]);
    grad.set(initial);
    const startNode = F.steps[0][0];
    grad[startNode] = 1;
    const double = {};
    F.double.forEach(function (p) { double[p] = true; });
    const notes = {};
    let number = 0, cc = 0;
    for (let k = 0; k < n; k++) {
      const row = F.steps[k], node = row[0], g = grad[node];
      const inDouble = exact || double[k + 1] === true;
      number = row.length > 3 ? row[3] : number + 1;
      if (row.length > 2 && row[2]) notes[k] = row[2];
      if (!stepOf[node]) stepOf[node] = k + 1;
      sNode[k] = node; sHeld[k] = g; sNumber[k] = number; sFirst[k] = cc;
      const made = row[1];
      for (let j = 0; j < made.length; j++, cc++) {
        const e = made[j], plain = typeof e === "number";
        const operand = plain ? e : e[0];
        const d = plain ? 1 : (inDouble ? Number(e[1]) : Math.fround(Number(e[1])));
        const amount = !plain && e.length > 2 ? round(e[2])
                   : (inDouble ? d * g : Math.fround(d * g));
        const before = grad[operand], after = round(before + amount);
        grad[operand] = after;
        cOperand[cc] = operand; cStep[cc] = k; cD[cc] = d; cAmount[cc] = amount;
        cBefore[cc] = before; cAfter[cc] = after; cNext[cc] = -1;
        if (lastIn[operand] < 0) firstIn[operand] = cc; else cNext[lastIn[operand]] = cc;
        lastIn[operand] = cc;
      }
    }
    sFirst[n] = cc;

    // The neurons: from each result (LeakyReLU) down its chain of sums to the bias.
    // A row is [weight or bias, input or -1, product or -1, sum or -1].
    const neuronOf = new Int32Array(count).fill(-1);
    const neurons = F.neurons.map(function (found, group) {
      const result = found[1], rows = [];
      neuronOf[result] = group;
      let node = cOperand[sFirst[stepOf[result] - 1]];
      while (sFirst[stepOf[node]] - sFirst[stepOf[node] - 1] === 2) { // a sum: left, product
        const at = sFirst[stepOf[node] - 1], product = cOperand[at + 1];
        const p = sFirst[stepOf[product] - 1];
        rows.push([cOperand[p], cOperand[p + 1], product, node]);
        neuronOf[node] = neuronOf[product] = group;
        node = cOperand[at];
      }
      rows.push([node, -1, -1, -1]);
      return { title: found[0], result: result, rows: rows.toReversed() };
    });

    // Step k (from 0) as [node, gradient held, [[operand, derivative, amount, before, after]],
    // note, number].
    function stepAt(k) {
      const made = [];
      for (let c = sFirst[k]; c < sFirst[k + 1]; c++) {
        made.push([cOperand[c], cD[c], cAmount[c], cBefore[c], cAfter[c]]);
      }
      return [sNode[k], sHeld[k], made, notes[k] || "", sNumber[k]];
    }
    // What node i received, in order: [position, amount, after, from node, before].
    function arrivalsOf(i) {
      const got = [];
      for (let c = firstIn[i]; c >= 0; c = cNext[c]) {
        got.push([cStep[c] + 1, cAmount[c], cAfter[c], sNode[cStep[c]], cBefore[c]]);
      }
      return got;
    }


    // The gradient of node i once the first p steps have run, and the sum it is made of.
    function gradText(i, p, hideFrom) {
      if (i === startNode) return "grad 1";
      const got = arrivalsOf(i);
      const terms = [];
      const before = initial[i];
      if (before !== 0) terms.push(fmt(before));
      let total = null;
      for (let a = 0; a < got.length && got[a][0] <= p; a++) {
        if (got[a][0] === hideFrom) break;
        terms.push(paren(got[a][1]));
        total = got[a][2];
      }
      if (total === null) return before !== 0 ? "grad " + fmt(before) + " (before)" : "grad ·";
      if (terms.length < 2) return "grad " + fmt(total);
      const shown = terms.length <= 3 ? terms.join(" + ") : "… + " + terms.slice(-2).join(" + ");
      const more = terms.length > 3 ? " (" + terms.length + " parts)" : "";
      return "grad " + shown + " = " + fmt(total) + more;
    }

    function label(i) {
      return F.titles[F.title[i]] + (stepOf[i] ? " #" + sNumber[stepOf[i] - 1] : "");
    }

    // The overview's boxes show the gradient alone: they were drawn at its widest.
    function plainGrad(i, p) {
      if (i === startNode) return "grad 1";
      let last = null;
      for (let c = firstIn[i]; c >= 0 && cStep[c] < p; c = cNext[c]) last = cAfter[c];
      if (last !== null) return "grad " + fmt(last);
      return initial[i] !== 0 ? "grad " + fmt(initial[i]) + " (before)" : "grad ·";
    }

    function sayStep(p) {
      if (p === 0) return sayStart;
      const s = stepAt(p - 1);
      const head = "Step " + s[4] + ": " + label(s[0]) + " holds gradient " + six(s[1]);
      if (!s[2].length) return head + "; " + (s[3] || "a leaf passes nothing on") + ".";
      const parts = s[2].map(function (c) {
        return label(c[0]) + " gets " + six(c[1]) + " × " + six(s[1]) + " = " + six(c[2]) +
          " (" + six(c[3]) + " → " + six(c[4]) + ")";
      });
      return head + "; " + parts.join("; ") + "." + (s[3] ? " (" + s[3] + ")" : "");
    }

    // ---- the focus view ---------------------------------------------------------------
    const measure = document.createElement("canvas").getContext("2d");
    const FONT = 12;
    const LINE = 15;
    function width(text, bold) {
      measure.font = (bold ? "bold " : "") + FONT + "px Helvetica, Arial, sans-serif";
      return measure.measureText(text).width;
    }

    // A box: lines of text, the widest setting its width. Returns {w, h, lines, cls}.
    function box(lines, cls, marked) {
      let w = 0;
      lines.forEach(function (t, at) { w = Math.max(w, width(t, at === 0 || at === marked)); });
      return { w: w + 16, h: lines.length * LINE + 10, lines: lines, cls: cls, marked: marked };
    }

    function nodeBox(i, p, hideFrom, cls) {
      const group = neuronOf[i];
      if (group >= 0 && cls !== "tvx-f-current") {
        const nb = neurons[group];
        return box([nb.title + " (neuron)", label(i), "data " + fmt(values[i]),
                    gradText(i, p, hideFrom)], cls);
      }
      return box([label(i), "data " + fmt(values[i]), gradText(i, p, hideFrom)], cls);
    }

    function neuronBox(group, current, p, hideFrom) {
      const nb = neurons[group];
      const r = nb.result;
      const lines = ["neuron " + nb.title + ": LeakyReLU(b + Σ w·x)",
                   "result " + label(r) + "  data " + fmt(values[r]) + "  " + gradText(r, p, hideFrom)];
      let marked = current === r ? 1 : -1;
      nb.rows.forEach(function (row, at) {
        let text = row[1] < 0
          ? "b: " + label(row[0]) + " = " + fmt(values[row[0]])
          : "w" + (at - 1) + "·x" + (at - 1) + ": " + fmt(values[row[0]]) + " × " + fmt(values[row[1]]);
        if (row[2] === current || row[3] === current) {
          marked = lines.length;
          text = "▶ " + text + "   (" + label(current) + ")";
        }
        lines.push(text);
      });
      return box(lines, "tvx-f-current tvx-f-neuron", marked);
    }

    function drawBox(b, x, y) {
      let out = '<g class="tvx-f-box ' + b.cls + '"><rect x="' + x + '" y="' + y + '" width="' + b.w +
        '" height="' + b.h + '" rx="5">' + CLOSE + "rect>";
      b.lines.forEach(function (t, at) {
        const cls = at === 0 ? "tvx-f-title" : (at === b.marked ? "tvx-f-mark" : "");
        out += '<text class="' + cls + '" x="' + (x + 8) + '" y="' + (y + 5 + LINE * (at + 1) - 3) +
          '">' + esc(t) + CLOSE + "text>";
      });
      return out + CLOSE + "g>";
    }

    const MOST = 6; // boxes in a column; the rest are counted in one more box

    function column(items) {
      if (items.length <= MOST) return items;
      const kept = items.slice(0, MOST - 1);
      kept.push({ box: box(["… and " + (items.length - MOST + 1) + " more"], "tvx-f-more"), label: "" });
      return kept;
    }

    // The room for one side's arrows: their labels sit at their middle (11px, bold when carried).
    function gap(items) {
      let most = 0;
      items.forEach(function (e) { most = Math.max(most, width(e.label, true) * 11 / FONT); });
      return Math.max(150, most + 40);
    }

    function renderFocus(p, asking) {
      const at = p === 0 ? 1 : p; // position 0 shows the start node, whose step has not run
      const s = stepAt(at - 1);
      const current = s[0];
      const ran = p > 0 && !asking;
      const hideFrom = asking ? p : -1;
      const group = neuronOf[current];
      const middle = group >= 0 ? neuronBox(group, current, p, hideFrom)
                              : nodeBox(current, p, hideFrom, "tvx-f-current");
      let left = [];
      const to = {}; // an operand used twice (u * u) is one box with both labels
      s[2].forEach(function (c) {
        if (group >= 0 && neuronOf[c[0]] === group) return;
        const text = asking ? "∂ ? · passes ?" : "∂ " + fmt(c[1]) + (ran ? " · passes " + fmt(c[2]) : "");
        if (to[c[0]] !== undefined) {
          left[to[c[0]]].label += " and " + text;
          return;
        }
        to[c[0]] = left.length;
        left.push({ box: nodeBox(c[0], ran ? p : p - 1, hideFrom, "tvx-f-operand"), label: text });
      });
      let right = [];
      const target = group >= 0 ? neurons[group].result : current;
      const from = {}; // a consumer that passed more than once (x * x) is one box
      arrivalsOf(target).forEach(function (a) {
        if (group >= 0 && neuronOf[a[3]] === group) return;
        if (from[a[3]] !== undefined) {
          right[from[a[3]]].label += " and " + fmt(a[1]);
          return;
        }
        from[a[3]] = right.length;
        right.push({ box: nodeBox(a[3], p, hideFrom, "tvx-f-consumer"), label: "passed " + fmt(a[1]) });
      });
      left = column(left);
      right = column(right);
      const gapL = gap(left), gapR = gap(right);
      let lw = 0, rw = 0;
      left.forEach(function (e) { lw = Math.max(lw, e.box.w); });
      right.forEach(function (e) { rw = Math.max(rw, e.box.w); });
      const height = Math.max(middle.h, stack(left), stack(right)) + 20;
      const mx = (lw ? lw + gapL : 10);
      const my = (height - middle.h) / 2;
      const total = mx + middle.w + (rw ? gapR + rw : 10) + 10;
      let svg = "";
      function place(items, side) {
        if (!items.length) return;
        const top = (height - stack(items) + 14) / 2;
        // Arrows run straight across where every box of the column faces the middle
        // box, and else meet it spread along its side, never in one point.
        const level = top + items[0].box.h / 2 >= my + 4 &&
          top + stack(items) - 14 - items[items.length - 1].box.h / 2 <= my + middle.h - 4;
        let y = top;
        items.forEach(function (e, k) {
          const bx = side < 0 ? lw - e.box.w + 5 : mx + middle.w + gapR;
          svg += drawBox(e.box, bx, y);
          const ey = y + e.box.h / 2;
          const x1 = side < 0 ? bx + e.box.w : mx + middle.w;
          const x2 = side < 0 ? mx : bx;
          const my2 = level ? ey : my + middle.h * (k + 0.5) / items.length;
          const y1 = side < 0 ? ey : my2;
          const y2 = side < 0 ? my2 : ey;
          if (e.label !== "") {
            svg += '<g class="tvx-f-edge' + (side < 0 && ran ? " tvx-f-carry" : "") + '"><line x1="' + x1 +
              '" y1="' + y1 + '" x2="' + x2 + '" y2="' + y2 + '">' + CLOSE + 'line><text x="' + ((x1 + x2) / 2) +
              '" y="' + ((y1 + y2) / 2 - 4) + '" text-anchor="middle">' + esc(e.label) + CLOSE + "text>" + CLOSE + "g>";
          }
          y += e.box.h + 14;
        });
      }
      place(left, -1);
      place(right, 1);
      svg += drawBox(middle, mx, my);
      focusBox.innerHTML = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + total + " " + height +
        '" width="' + total + '" height="' + height + '">' + svg + CLOSE + "svg>";
    }

    // ---- the picture of the whole graph, where it fits -------------------------------
    const O = data.overview;
    function obox(i) { return document.getElementById(prefix + "-n" + i); }
    function oedge(k) { return document.getElementById(prefix + "-e" + k); }
    function oGradText(i) {
      const g = obox(i);
      if (!g) return null;
      const texts = g.getElementsByTagName("text");
      for (let t = 0; t < texts.length; t++) {
        if (texts[t].textContent.indexOf("grad") === 0) return texts[t];
      }
      return null;
    }
    const hiddenD = {}; // arrow -> its derivative's line, while the quiz hides it
    function renderOverview(p, asking) {
      if (!O) return;
      Object.keys(hiddenD).forEach(function (k) {
        const lines = oedge(k).getElementsByTagName("text");
        lines[lines.length - 2].textContent = hiddenD[k];
        delete hiddenD[k];
      });
      const upto = asking ? p - 1 : p;
      for (let i = 0; i < O.nodes.length; i++) {
        const t = oGradText(i);
        if (t) t.textContent = O.nodes[i] >= 0 ? plainGrad(O.nodes[i], upto) : "grad ·";
        const b = obox(i);
        if (b) b.classList.remove("tvx-current", "tvx-done");
      }
      root.querySelectorAll(".tvx-carry").forEach(function (e) { e.classList.remove("tvx-carry"); });
      root.querySelectorAll(".tvx-picture g.edge").forEach(function (e) {
        const lines = e.getElementsByTagName("text");
        if (lines.length > 1) lines[lines.length - 1].textContent = "\u00b7";
      });
      let current = O.start;
      for (let s = 0; s < p; s++) {
        const st = O.steps[s];
        const last = s === p - 1;
        if (st.box >= 0 && obox(st.box)) obox(st.box).classList.add("tvx-done");
        current = st.box;
        if (last && asking) {
          st.edges.forEach(function (e) {
            const lines = oedge(e[0]) ? oedge(e[0]).getElementsByTagName("text") : [];
            if (lines.length < 2) return;
            const d = lines[lines.length - 2];
            hiddenD[e[0]] = d.textContent;
            d.textContent = d.textContent.replace(/∂ \S+/, "∂ ?");
          });
          break;
        }
        st.edges.forEach(function (e) {
          const lines = oedge(e[0]) ? oedge(e[0]).getElementsByTagName("text") : [];
          if (lines.length > 1) lines[lines.length - 1].textContent = e[1];
          if (last && oedge(e[0])) oedge(e[0]).classList.add("tvx-carry");
        });
      }
      if (current >= 0 && obox(current)) {
        obox(current).classList.remove("tvx-done");
        obox(current).classList.add("tvx-current");
      }
    }

    // ---- the table: all of it, or the rows around the step shown -----------------------
    const WINDOW = 12;
    function tableRows(from, to) {
      let html = "";
      for (let p = from; p <= to; p++) {
        const s = stepAt(p - 1);
        const first = "<td>" + s[4] + CLOSE + "td><td>" + esc(label(s[0])) + CLOSE + "td><td>" + fmt(s[1]) + CLOSE + "td>";
        const blank = "<td>" + CLOSE + "td><td>" + CLOSE + "td><td>" + CLOSE + "td>";
        if (!s[2].length) {
          html += '<tr data-step="' + p + '">' + first + "<td>" + esc(s[3] || "leaf: nothing to pass on") +
            CLOSE + "td><td>" + CLOSE + "td><td>" + CLOSE + "td><td>" + CLOSE + "td>" + CLOSE + "tr>";
        }
        s[2].forEach(function (c, at) {
          html += '<tr data-step="' + p + '">' + (at === 0 ? first : blank) + "<td>" + esc(label(c[0])) +
            CLOSE + "td><td>" + fmt(c[1]) + CLOSE + "td><td>" + fmt(c[2]) + CLOSE + "td><td>" + fmt(c[3]) + " → " +
            fmt(c[4]) + CLOSE + "td>" + CLOSE + "tr>";
        });
      }
      return html;
    }
    function renderTable(p) {
      // In the quiz the table has no rows past the step answered: they hold the answers.
      const upto = !quizToggle.checked ? n : (asking ? p - 1 : p);
      if (data.window) {
        const body = tableBox.querySelector("tbody");
        const from = Math.max(1, p - WINDOW / 2), to = Math.min(n, from + WINDOW, upto);
        body.innerHTML = tableRows(from, to);
      }
      let first = null;
      tableBox.querySelectorAll("tr[data-step]").forEach(function (r) {
        const step = Number(r.getAttribute("data-step"));
        r.hidden = step > upto;
        const on = p > 0 && step === p && !r.hidden;
        r.classList.toggle("tvx-row-current", on);
        if (on && first === null) first = r;
      });
      if (first) {
        const top = first.offsetTop - tableBox.clientHeight / 3;
        tableBox.scrollTop = top > 0 ? top : 0;
      }
    }

    // ---- the quiz ---------------------------------------------------------------------
    let asking = false;
    const tally = { right: 0, wrong: 0, skipped: 0 };

    function question(p) {
      const s = stepAt(p - 1);
      return s[2].length ? s : null;
    }
    function askAt(p) {
      const s = question(p);
      const c = answerOf(s);
      quizAsk.textContent = "Step " + s[4] + ": what does " + label(c[0]) + " get from " + label(s[0]) +
        " (local derivative × " + fmt(s[1]) + ")?";
      quizVerdict.textContent = "";
      quizVerdict.className = "tvx-verdict";
      quizInput.value = "";
      quizInput.disabled = false;
      quizBox.hidden = false;
      quizInput.focus();
    }
    function settle(kind, typed) {
      const p = Number(slider.value);
      const s = stepAt(p - 1);
      const c = answerOf(s);
      const answer = fmt(c[2]) + " = " + fmt(c[1]) + " × " + fmt(s[1]);
      const text = kind === "right" ? "Right: " + answer
               : kind === "wrong" ? "Not quite: you wrote " + typed + "; the answer is " + answer
               : "Skipped: the answer is " + answer;
      tally[kind] += 1;
      quizVerdict.textContent = text;
      quizVerdict.className = "tvx-verdict tvx-" + kind;
      quizScore.textContent = "right " + tally.right + " · wrong " + tally.wrong + " · skipped " + tally.skipped;
      quizInput.disabled = true;
      asking = false;
      render(p);
      root.querySelector(".tvx-next").focus();
    }
    function check() {
      if (!asking) return;
      const p = Number(slider.value);
      const typed = quizInput.value.trim();
      settle(isRight(typed, answerOf(stepAt(p - 1))[2]) ? "right" : "wrong", typed);
    }
    function skip() { if (asking) settle("skipped", ""); }

    // ---- moving ---------------------------------------------------------------------
    function render(p) {
      renderFocus(p, asking);
      renderOverview(p, asking);
      renderTable(p);
      slider.value = p;
      where.textContent = p === 0 ? "start: 0 of " + n : "step " + p + " of " + n;
      say.textContent = asking ? "Step " + stepAt(p - 1)[4] + ": " + label(stepAt(p - 1)[0]) +
        " holds gradient " + fmt(stepAt(p - 1)[1]) + "; your turn." : sayStep(p);
      root.setAttribute("data-position", String(p));
      root.setAttribute("data-asking", asking ? "yes" : "no");
    }
    function show(p) {
      asking = quizToggle.checked && p > 0 && question(p) !== null &&
        p === Number(slider.value) + 1;
      if (!asking) quizBox.hidden = !quizToggle.checked || quizVerdict.textContent === "";
      render(p);
      if (asking) askAt(p);
    }
    function move(by) {
      if (asking) return;
      show(Math.max(0, Math.min(n, Number(slider.value) + by)));
    }
    root.querySelector(".tvx-prev").addEventListener("click", function () { move(-1); });
    root.querySelector(".tvx-next").addEventListener("click", function () { move(1); });
    slider.addEventListener("input", function () { asking = false; show(Number(slider.value)); });
    root.querySelector(".tvx-check").addEventListener("click", check);
    root.querySelector(".tvx-skip").addEventListener("click", skip);
    quizInput.addEventListener("keydown", function (e) {
      if (e.key === "Enter") { e.preventDefault(); check(); }
      if (e.key === "Escape") { e.preventDefault(); skip(); }
    });
    quizToggle.addEventListener("change", function () {
      quizBox.hidden = true;
      quizVerdict.textContent = "";
      asking = false;
      render(Number(slider.value));
    });
    root.addEventListener("keydown", function (e) {
      if (e.target === quizInput) return;
      if (e.key === "ArrowRight") { e.preventDefault(); move(1); }
      if (e.key === "ArrowLeft") { e.preventDefault(); move(-1); }
    });
    show(0);
  }

  document.querySelectorAll(".tvx-stepper:not([data-started])").forEach(start);
})();
