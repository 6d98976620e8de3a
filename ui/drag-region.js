// Drag regions: the shell runs this script in every web view at document start. A left press on an
// element marked with data-drag-region moves the window; a double press toggles maximisation.
//   data-drag-region (no value) or "true": presses directly on the element count;
//   "deep": presses anywhere inside the element count;
//   "false": nothing inside counts.
// A clickable element without a marker keeps its presses for itself.
(function () {
  'use strict';
  if (window.__TOVALINE_DRAG_REGION__ === true) return;
  window.__TOVALINE_DRAG_REGION__ = true;

  var ATTRIBUTE = 'data-drag-region';
  var CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  var CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];

  function isClickable(element) {
    if (CLICKABLE_TAGS.indexOf(String(element.tagName).toUpperCase()) !== -1) return true;
    if (element.isContentEditable === true) return true;
    var tabIndex = element.getAttribute('tabindex');
    if (tabIndex !== null && tabIndex.trim() !== '-1') return true;
    var role = element.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.indexOf(role.trim().toLowerCase()) !== -1;
  }

  // Whether a press on `target` counts for dragging.
  function pressCounts(target) {
    for (var element = target; element && element.nodeType === 1; element = element.parentElement) {
      var marker = element.getAttribute(ATTRIBUTE);
      if (marker === 'false') return false;
      if (marker === 'deep') return true;
      if (marker === '' || marker === 'true') {
        if (element === target) return true;
        continue;
      }
      if (marker === null && isClickable(element)) return false;
    }
    return false;
  }

  function call(command) {
    var internals = window.__TOVALINE_INTERNALS__;
    if (!internals || typeof internals !== 'object') return;
    var label = typeof internals.label === 'string' ? internals.label : 'main';
    var origin = typeof internals.origin === 'string' && internals.origin ? internals.origin : 'tovaline://localhost';
    // Not caught here: a refused command reaches the page's unhandled-rejection listener.
    fetch(origin + '/ipc/' + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ label: label }),
    }).then(function (response) {
      if (response.ok) return undefined;
      return response.text().then(function (text) {
        var value;
        try {
          value = JSON.parse(text);
        } catch (error) {
          value = text;
        }
        throw value;
      });
    });
  }

  window.addEventListener('mousedown', function (event) {
    if (event.button !== 0 || !pressCounts(event.target)) return;
    event.preventDefault();
    if (event.detail === 2) call('plugin:window|internal_toggle_maximize');
    else if (event.detail === 1) call('plugin:window|start_dragging');
  }, true);
})();
