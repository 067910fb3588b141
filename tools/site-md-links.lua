-- Links from one Markdown file of the repository to another become links to the page
-- rendered from it (README.md#x -> README.html#x), as on the site.
function Link(el)
  if not el.target:match("^%a+://") then
    el.target = el.target:gsub("%.md$", ".html"):gsub("%.md#", ".html#")
  end
  return el
end
