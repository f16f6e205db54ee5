// Draws new markup into an element while keeping every node whose markup did
// not change. A click is a press and a release on the same element: if the
// list were drawn afresh between the two, the pressed button would be gone
// and the click with it. Nodes are matched by position; an element that has
// no element inside it (a button, a text) is kept only when it is equal in
// every attribute and text, so a button never changes what it does in place.

function syncAttributes(target, source) {
  for (const { name } of [...target.attributes]) {
    if (!source.hasAttribute(name)) target.removeAttribute(name);
  }
  for (const { name, value } of source.attributes) {
    if (target.getAttribute(name) !== value) target.setAttribute(name, value);
  }
}

function patchNode(current, next) {
  if (current.isEqualNode(next)) return;
  const container =
    current.nodeType === Node.ELEMENT_NODE &&
    next.nodeType === Node.ELEMENT_NODE &&
    current.tagName === next.tagName &&
    current.childElementCount > 0 &&
    next.childElementCount > 0;
  if (!container) {
    current.replaceWith(next);
    return;
  }
  syncAttributes(current, next);
  patchChildren(current, next);
}

function patchChildren(target, source) {
  const wanted = [...source.childNodes];
  wanted.forEach((next, i) => {
    const current = target.childNodes[i];
    if (current) patchNode(current, next);
    else target.appendChild(next);
  });
  while (target.childNodes.length > wanted.length) target.lastChild.remove();
}

// Makes the content of `element` the markup `html`, changing only what differs.
export function redraw(element, html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  patchChildren(element, template.content);
}
