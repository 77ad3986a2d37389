// The registration form: fills the assignment table from the portal's choices, formats the phone,
// and turns the form into the registration file that the employee e-mails to the administrators.
// Nothing is sent to the server; the page calls initRegistrationForm(baseURL) once this is loaded.
"use strict";

(function () {
  var choices = { hives: [], locations: [], roles: [], topics: {}, can_ack: {} };

  function byId(id) {
    return document.getElementById(id);
  }

  function element(tag, attributes, text) {
    var e = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      e.setAttribute(name, attributes[name]);
    });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function notApplicable() {
    return element("em", {}, "N/A");
  }

  function selector(className, entries) {
    var select = element("select", { class: className });
    entries.forEach(function (entry) {
      select.appendChild(element("option", { value: entry.value }, entry.label));
    });
    return select;
  }

  function plain(values) {
    return values.map(function (v) {
      return { value: v, label: v };
    });
  }

  // The digits of the phone field, at most ten.
  function phoneDigits(text) {
    return text.replace(/\D/g, "").substring(0, 10);
  }

  // (555) 123-4567, each part shown once the digits reach it.
  function formatPhone(digits) {
    if (digits.length === 0) return "";
    var text = "(" + digits.substring(0, 3);
    if (digits.length > 3) text += ") " + digits.substring(3, 6);
    if (digits.length > 6) text += "-" + digits.substring(6, 10);
    return text;
  }

  function showRole(row) {
    var role = row.querySelector("select.role").value;
    var topicsCell = row.querySelector("td.topics");
    var topics = choices.topics[role] || [];
    topicsCell.textContent = "";
    if (topics.length === 0) {
      topicsCell.appendChild(notApplicable());
    } else {
      var list = element("div", { class: "topic-list" });
      topics.forEach(function (topic) {
        list.appendChild(element("div", { class: "topic" }, topic));
      });
      topicsCell.appendChild(list);
    }
    row.querySelector("td.can-ack").textContent = choices.can_ack[role] ? "YES" : "NO";
  }

  function showAssignment(row) {
    var type = row.querySelector("select.type").value;
    var cell = row.querySelector("td.assignment");
    cell.textContent = "";
    if (type === "all") {
      cell.appendChild(notApplicable());
      return;
    }
    var target = selector("target", plain(type === "hive" ? choices.hives : choices.locations));
    target.selectedIndex = target.options.length > 0 ? 0 : -1;
    cell.appendChild(target);
  }

  // The last row keeps its remove button disabled, so the table always offers a "+".
  function updateRemoveButtons() {
    var rows = byId("tableBody").rows;
    for (var i = 0; i < rows.length; i++) {
      rows[i].querySelector("button.remove").disabled = rows.length === 1;
    }
  }

  function addRow() {
    var row = element("tr", { class: "assignment-row" });
    var roleCell = element("td", { class: "role" });
    var role = selector("role", plain(choices.roles));
    role.addEventListener("change", function () {
      showRole(row);
    });
    roleCell.appendChild(role);
    var typeCell = element("td", { class: "type" });
    var type = selector("type", [
      { value: "all", label: "All" },
      { value: "hive", label: "Hive" },
      { value: "location", label: "Location" },
    ]);
    type.addEventListener("change", function () {
      showAssignment(row);
    });
    typeCell.appendChild(type);
    var buttons = element("td", { class: "row-buttons" });
    var add = element("button", { type: "button", class: "add", title: "Add a role assignment" }, "+");
    add.addEventListener("click", addRow);
    var remove = element("button", { type: "button", class: "remove", title: "Remove this assignment" }, "\u2212");
    remove.addEventListener("click", function () {
      if (byId("tableBody").rows.length > 1) row.remove();
      updateRemoveButtons();
    });
    buttons.appendChild(add);
    buttons.appendChild(remove);

    row.appendChild(roleCell);
    row.appendChild(element("td", { class: "topics" }));
    row.appendChild(element("td", { class: "can-ack" }));
    row.appendChild(typeCell);
    row.appendChild(element("td", { class: "assignment" }));
    row.appendChild(buttons);
    // Narrow screens label each cell with its column's head.
    ["Role", "Topics", "Can Ack", "Assignment Type", "Assignment"].forEach(function (label, i) {
      row.cells[i].setAttribute("data-label", label);
    });
    byId("tableBody").appendChild(row);
    showRole(row);
    showAssignment(row);
    updateRemoveButtons();
  }

  function registration() {
    var assignments = [];
    var rows = byId("tableBody").rows;
    for (var i = 0; i < rows.length; i++) {
      var type = rows[i].querySelector("select.type").value;
      var target = rows[i].querySelector("select.target");
      assignments.push({
        role: rows[i].querySelector("select.role").value,
        type: type,
        target: type === "all" || !target ? null : target.value,
      });
    }
    return {
      last_name: byId("last_name").value,
      first_name: byId("first_name").value,
      phone: phoneDigits(byId("phone").value),
      assignments: assignments,
    };
  }

  function download(name, text) {
    var url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
    var link = element("a", { href: url, download: name });
    link.style.display = "none";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(function () {
      URL.revokeObjectURL(url);
    }, 10000);
  }

  function createFile(event) {
    event.preventDefault();
    var file = registration();
    download(file.last_name + "_" + file.first_name + "_sub.txt", JSON.stringify(file, null, 2));
    byId("message").textContent =
      "Form Created.  Please send downloaded file to " + byId("registrationEmail").textContent;
    byId("last_name").value = "";
    byId("first_name").value = "";
    byId("phone").value = "";
    byId("tableBody").textContent = "";
    addRow();
  }

  function start(baseURL) {
    var phone = byId("phone");
    phone.addEventListener("input", function () {
      phone.value = formatPhone(phoneDigits(phone.value));
    });
    byId("registrationForm").addEventListener("submit", createFile);

    fetch(baseURL + "/api/entries")
      .then(function (answer) {
        if (!answer.ok) throw new Error("/api/entries answered " + answer.status);
        return answer.json();
      })
      .then(function (entries) {
        ["hives", "locations", "roles"].forEach(function (key) {
          choices[key] = Array.isArray(entries[key]) ? entries[key] : [];
        });
        ["topics", "can_ack"].forEach(function (key) {
          choices[key] = entries[key] && typeof entries[key] === "object" ? entries[key] : {};
        });
        addRow();
      })
      .catch(function (err) {
        console.error("registration form: " + err);
      });
  }

  window.initRegistrationForm = function (baseURL) {
    if (document.readyState === "loading") {
      document.addEventListener("DOMContentLoaded", function () {
        start(baseURL);
      });
    } else {
      start(baseURL);
    }
  };
})();
